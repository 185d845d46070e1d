// The record procedures: db_get, db_put, db_del and db_key_range on an open
// database, each outside or inside a transaction.
//
// Reply memory. The bytes a db_get (or a db_put that appended) returns
// stay in the static reply until the next call of the same procedure,
// whose entry releases them first. So everything placed there is the
// reply's own: the library's allocation for this call (records are built
// with flag word 2 or 6), or a copy of bytes that still belong to the
// request, which the dispatcher releases as soon as the reply is sent.
#include <cstring>

#include "procs/entries.h"
#include "procs/record_common.h"
#include "procs/record_limit.h"

namespace kestrune {
namespace {

__db_get_reply g_get_reply;
int g_get_free_on_next_call;
__db_put_reply g_put_reply;
int g_put_free_on_next_call;
__db_del_reply g_del_reply;
__db_key_range_reply g_key_range_reply;

// The prologue of every record body: the database, then the optional
// transaction, each touched as it is found. False with *status set when an
// id names no live handle of the right kind.
bool find_db_and_txn(int32_t db_id, int32_t txn_id, Database** db, Transaction** txn, int* status) {
  handle_entry* entry = find_and_touch(db_id, HANDLE_DB, status);
  if (entry == nullptr) return false;
  *db = db_of(entry);
  return find_optional_txn(txn_id, txn, status);
}

void db_get_body(int32_t db_id, int32_t txn_id, uint32_t key_dlen, uint32_t key_doff, uint32_t key_flags,
                 const char* key_bytes, u_int key_len, uint32_t data_dlen, uint32_t data_doff, uint32_t data_flags,
                 const char* data_bytes, u_int data_len, uint32_t flags, __db_get_reply* reply,
                 int* free_on_next_call) {
  Database* db = nullptr;
  Transaction* txn = nullptr;
  if (!find_db_and_txn(db_id, txn_id, &db, &txn, &reply->status)) return;
  *free_on_next_call = 0;
  Datum key = make_datum(key_bytes, key_len, key_dlen, key_doff, result_flag_word(key_flags));
  Datum data = make_datum(data_bytes, data_len, data_dlen, data_doff, result_flag_word(data_flags));
  int ret = db->get(txn, &key, &data, flags);
  reply->status = place_read_results(db->db_env, ret, key, data, key_bytes, data_bytes,
                                     ReplyBytes{&reply->key.key_len, &reply->key.key_val},
                                     ReplyBytes{&reply->data.data_len, &reply->data.data_val}, free_on_next_call);
}

void db_put_body(int32_t db_id, int32_t txn_id, uint32_t key_dlen, uint32_t key_doff, uint32_t key_flags,
                 const char* key_bytes, u_int key_len, uint32_t data_dlen, uint32_t data_doff, uint32_t data_flags,
                 const char* data_bytes, u_int data_len, uint32_t flags, __db_put_reply* reply,
                 int* free_on_next_call) {
  Database* db = nullptr;
  Transaction* txn = nullptr;
  if (!find_db_and_txn(db_id, txn_id, &db, &txn, &reply->status)) return;
  *free_on_next_call = 0;
  Datum key = make_datum(key_bytes, key_len, key_dlen, key_doff, result_flag_word(key_flags));
  Datum data = make_datum(data_bytes, data_len, data_dlen, data_doff, data_flags);
  ReplyBytes key_field{&reply->key.key_len, &reply->key.key_val};
  clear_bytes(key_field);
  int ret = check_partial_write(key);
  if (ret == 0) ret = check_partial_write(data);
  if (ret != 0) {
    reply->status = ret;
    return;
  }
  ret = db->put(txn, &key, &data, flags);
  if (ret != 0 || flags != KDB_APPEND) {
    // Only a plain append returns its key; a key the library allocated
    // anyway (an append with modifier bits) must not outlive the call.
    if (ret == 0) release_library_result(key, key_bytes);
    reply->status = ret;
    return;
  }
  ret = place_result(db->db_env, key, key_bytes, key_field);
  if (ret == 0) *free_on_next_call = 1;
  reply->status = ret;
}

}  // namespace
}  // namespace kestrune

using namespace kestrune;

extern "C" {

__db_get_reply* __db_db_get_1(__db_get_msg* msg) {
  release_previous_reply(xdr___db_get_reply, &g_get_reply, &g_get_free_on_next_call);
  clear_bytes(ReplyBytes{&g_get_reply.key.key_len, &g_get_reply.key.key_val});
  clear_bytes(ReplyBytes{&g_get_reply.data.data_len, &g_get_reply.data.data_val});
  db_get_body(msg->db_id, msg->txn_id, msg->key_dlen, msg->key_doff, msg->key_flags, msg->key.key_val,
              msg->key.key_len, msg->data_dlen, msg->data_doff, msg->data_flags, msg->data.data_val,
              msg->data.data_len, msg->flags, &g_get_reply, &g_get_free_on_next_call);
  return &g_get_reply;
}

__db_put_reply* __db_db_put_1(__db_put_msg* msg) {
  release_previous_reply(xdr___db_put_reply, &g_put_reply, &g_put_free_on_next_call);
  clear_bytes(ReplyBytes{&g_put_reply.key.key_len, &g_put_reply.key.key_val});
  db_put_body(msg->db_id, msg->txn_id, msg->key_dlen, msg->key_doff, msg->key_flags, msg->key.key_val,
              msg->key.key_len, msg->data_dlen, msg->data_doff, msg->data_flags, msg->data.data_val,
              msg->data.data_len, msg->flags, &g_put_reply, &g_put_free_on_next_call);
  return &g_put_reply;
}

__db_del_reply* __db_db_del_1(__db_del_msg* msg) {
  Database* db = nullptr;
  Transaction* txn = nullptr;
  if (find_db_and_txn(msg->db_id, msg->txn_id, &db, &txn, &g_del_reply.status)) {
    Datum key = make_datum(msg->key.key_val, msg->key.key_len, msg->key_dlen, msg->key_doff, msg->key_flags);
    g_del_reply.status = db->del(txn, &key, msg->flags);
  }
  return &g_del_reply;
}

__db_key_range_reply* __db_db_key_range_1(__db_key_range_msg* msg) {
  Database* db = nullptr;
  Transaction* txn = nullptr;
  if (find_db_and_txn(msg->db_id, msg->txn_id, &db, &txn, &g_key_range_reply.status)) {
    Datum key = make_datum(msg->key.key_val, msg->key.key_len, msg->key_dlen, msg->key_doff, msg->key_flags);
    KeyRange range{};
    int ret = db->key_range(txn, &key, &range, msg->flags);
    if (ret == 0) {
      // The three estimates travel exactly as the library wrote them.
      std::memcpy(&g_key_range_reply.less, &range.less, sizeof(double));
      std::memcpy(&g_key_range_reply.equal, &range.equal, sizeof(double));
      std::memcpy(&g_key_range_reply.greater, &range.greater, sizeof(double));
    }
    g_key_range_reply.status = ret;
  }
  return &g_key_range_reply;
}

}  // extern "C"
