// The transaction procedures: txn_begin begins a transaction, top-level or
// nested in another, and txn_commit and txn_abort end it together with the
// entries of the transactions nested in it.
#include "handles/client_quota.h"
#include "handles/handle_objects.h"
#include "procs/bodies.h"
#include "procs/frame.h"

namespace kestrune {
namespace {

// Commit and abort: the library frees the transaction and those nested in
// it whatever it answers, so their entries go with it.
// *home (when not null) is the environment the transaction was begun in.
template <typename End>
int end_transaction(int32_t txn_id, End end, Environment** home = nullptr) {
  int status = 0;
  handle_entry* entry = find_target(txn_id, HANDLE_TXN, &status);
  if (entry == nullptr) return status;
  if (home != nullptr && entry->activity_owner != nullptr) {
    *home = env_object(entry->activity_owner);
  }
  int ret = end(txn_object(entry));
  handle_delete(entry);
  return ret;
}

}  // namespace

void txn_begin_body(const __txn_begin_msg& request, ReplyFrame<__txn_begin_reply>& out) {
  __txn_begin_reply& reply = out.reply;
  handle_entry* env_entry = find_target(request.env_id, HANDLE_ENV, &reply.status);
  if (env_entry == nullptr) return;
  handle_entry* parent_entry = nullptr;
  if (request.parent_txn_id != 0) {
    parent_entry = find_and_touch(request.parent_txn_id, HANDLE_TXN, &reply.status);
    if (parent_entry == nullptr) return;
  }
  if ((reply.status = client_quota_admit(HANDLE_TXN)) != 0) return;
  handle_entry* entry = handle_new(&reply.status);
  if (entry == nullptr) return;
  Transaction* parent = parent_entry != nullptr ? txn_object(parent_entry) : nullptr;
  Transaction* txn = nullptr;
  int ret = txn_begin(env_object(env_entry), parent, &txn, request.flags);
  if (ret != 0) {
    handle_release(entry);
    reply.status = ret;
    return;
  }
  fill_new_entry(entry, HANDLE_TXN, txn, parent_entry, env_entry);
  reply.txn_id = entry->id;
  handle_apply_timeout(entry, env_entry->timeout);
  handle_touch(entry);
  reply.status = 0;
}

void txn_abort_body(const __txn_abort_msg& request, ReplyFrame<__txn_abort_reply>& out) {
  out.reply.status = end_transaction(request.txn_id, [](Transaction* txn) { return txn_abort(txn); });
}

void txn_commit_body(const __txn_commit_msg& request, ReplyFrame<__txn_commit_reply>& out) {
  uint32_t flags = request.flags;
  out.reply.status =
      end_transaction(request.txn_id, [flags](Transaction* txn) { return txn_commit(txn, flags); }, &out.home);
}

}  // namespace kestrune
