// The transaction procedures: txn_begin begins a transaction, top-level or
// nested in another, and txn_commit and txn_abort end it together with the
// entries of the transactions nested in it.
#include "handles/client_quota.h"
#include "procs/entries.h"
#include "procs/frame.h"

namespace kestrune {
namespace {

__txn_abort_reply g_abort_reply;
__txn_begin_reply g_begin_reply;
__txn_commit_reply g_commit_reply;

void txn_begin_body(int32_t env_id, int32_t parent_txn_id, uint32_t flags, __txn_begin_reply* reply) {
  handle_entry* env_entry = find_and_touch(env_id, HANDLE_ENV, &reply->status);
  if (env_entry == nullptr) return;
  handle_entry* parent_entry = nullptr;
  if (parent_txn_id != 0) {
    parent_entry = find_and_touch(parent_txn_id, HANDLE_TXN, &reply->status);
    if (parent_entry == nullptr) return;
  }
  if ((reply->status = client_quota_admit(HANDLE_TXN)) != 0) return;
  handle_entry* entry = handle_new(&reply->status);
  if (entry == nullptr) return;
  Transaction* parent = parent_entry != nullptr ? static_cast<Transaction*>(parent_entry->object) : nullptr;
  Transaction* txn = nullptr;
  int ret = txn_begin(static_cast<Environment*>(env_entry->object), parent, &txn, flags);
  if (ret != 0) {
    handle_release(entry);
    reply->status = ret;
    return;
  }
  entry->kind = HANDLE_TXN;
  entry->object = txn;
  entry->parent = parent_entry;
  entry->activity_owner = env_entry;
  client_quota_charge(entry);
  reply->txn_id = entry->id;
  handle_apply_timeout(entry, env_entry->timeout);
  handle_touch(entry);
  reply->status = 0;
}

// Commit and abort: the library frees the transaction and those nested in
// it whatever it answers, so their entries go with it.
template <typename End>
int end_transaction(int32_t txn_id, End end) {
  int status = 0;
  handle_entry* entry = find_and_touch(txn_id, HANDLE_TXN, &status);
  if (entry == nullptr) return status;
  int ret = end(static_cast<Transaction*>(entry->object));
  handle_delete(entry);
  return ret;
}

}  // namespace
}  // namespace kestrune

extern "C" {

KESTRUNE_ENTRY(txn_abort) {
  kestrune::g_abort_reply.status =
      kestrune::end_transaction(msg->txn_id, [](kestrune::Transaction* txn) { return kestrune::txn_abort(txn); });
  return &kestrune::g_abort_reply;
}

KESTRUNE_ENTRY(txn_begin) {
  kestrune::txn_begin_body(msg->env_id, msg->parent_txn_id, msg->flags, &kestrune::g_begin_reply);
  return &kestrune::g_begin_reply;
}

KESTRUNE_ENTRY(txn_commit) {
  uint32_t flags = msg->flags;
  kestrune::g_commit_reply.status = kestrune::end_transaction(
      msg->txn_id, [flags](kestrune::Transaction* txn) { return kestrune::txn_commit(txn, flags); });
  return &kestrune::g_commit_reply;
}

}  // extern "C"
