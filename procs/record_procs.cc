// The record procedures: db_get, db_put, db_del and db_key_range on an open
// database, each outside or inside a transaction.
//
// Reply memory. A db_get reply borrows what it returns: the request's own
// bytes or the database handle's memory, both still valid when the
// dispatcher encodes the reply right after the body, and forgotten at the
// next call. The key a db_put that appended returns stays in the static
// reply until the next call of the procedure, whose entry releases it
// first: it is the library's allocation for this call (flag word 2 or 6).
#include <cstring>

#include "procs/bodies.h"
#include "procs/record_common.h"
#include "procs/record_limit.h"

namespace kestrune {
namespace {

// The prologue of every record body: the database, then the optional
// transaction, each touched as it is found. False with *status set when an
// id names no live handle of the right kind.
template <typename Msg>
bool find_db_and_txn(const Msg& request, Database** db, Transaction** txn, int* status) {
  handle_entry* entry = find_target(request.db_id, HANDLE_DB, status);
  if (entry == nullptr) return false;
  *db = db_object(entry);
  return find_optional_txn(request.txn_id, txn, status);
}

}  // namespace

void db_get_body(const __db_get_msg& request, ReplyFrame<__db_get_reply>& out) {
  __db_get_reply& reply = out.reply;
  Database* db = nullptr;
  Transaction* txn = nullptr;
  if (!find_db_and_txn(request, &db, &txn, &reply.status)) return;
  // The reply is encoded before the request is released and before the
  // handle serves another call, so it borrows the bytes it returns.
  Datum key = request_key(request, borrowed_result_flag_word(request.key_flags));
  Datum data = request_data(request, borrowed_result_flag_word(request.data_flags));
  reply.status = db->get(txn, &key, &data, request.flags);
  if (reply.status != 0) return;
  lend_read_results(key, data, key_field(reply), data_field(reply));
  out.empty_on_next_call = 1;
}

void db_put_body(const __db_put_msg& request, ReplyFrame<__db_put_reply>& out) {
  __db_put_reply& reply = out.reply;
  Database* db = nullptr;
  Transaction* txn = nullptr;
  if (!find_db_and_txn(request, &db, &txn, &reply.status)) return;
  Datum key = request_key(request, result_flag_word(request.key_flags));
  Datum data = request_data(request, request.data_flags);
  int ret = check_put_records(key, data);
  if (ret != 0) {
    reply.status = ret;
    return;
  }
  ret = db->put(txn, &key, &data, request.flags);
  out.home = db->db_env;
  if (ret != 0 || request.flags != KDB_APPEND) {
    // Only a plain append returns its key; a key the library allocated
    // anyway (an append with modifier bits) must not outlive the call.
    if (ret == 0) release_library_result(key, request.key.key_val);
    reply.status = ret;
    return;
  }
  ret = place_result(db->db_env, key, request.key.key_val, key_field(reply));
  if (ret == 0) out.free_on_next_call = 1;
  reply.status = ret;
}

void db_del_body(const __db_del_msg& request, ReplyFrame<__db_del_reply>& out) {
  Database* db = nullptr;
  Transaction* txn = nullptr;
  if (!find_db_and_txn(request, &db, &txn, &out.reply.status)) return;
  Datum key = request_key(request, request.key_flags);
  out.reply.status = db->del(txn, &key, request.flags);
  out.home = db->db_env;
}

void db_key_range_body(const __db_key_range_msg& request, ReplyFrame<__db_key_range_reply>& out) {
  __db_key_range_reply& reply = out.reply;
  Database* db = nullptr;
  Transaction* txn = nullptr;
  if (!find_db_and_txn(request, &db, &txn, &reply.status)) return;
  Datum key = request_key(request, request.key_flags);
  KeyRange range{};
  int ret = db->key_range(txn, &key, &range, request.flags);
  if (ret == 0) {
    // The three estimates travel exactly as the library wrote them.
    std::memcpy(&reply.less, &range.less, sizeof(double));
    std::memcpy(&reply.equal, &range.equal, sizeof(double));
    std::memcpy(&reply.greater, &range.greater, sizeof(double));
  }
  reply.status = ret;
}

}  // namespace kestrune
