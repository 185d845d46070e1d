// Cursors over the network.
#include <errno.h>

#include <new>

#include "datum_io.h"
#include "record_get.h"
#include "remote_handles.h"

namespace kestrune::remote {
namespace {

// Operations whose key is a result only: the cursor moves and reports
// where it stands. For every other operation the key is sent and the
// caller's Datum changes only when the result differs from it.
bool key_is_result_only(uint32_t op) {
  switch (op) {
    case KDB_CURRENT:
    case KDB_FIRST:
    case KDB_LAST:
    case KDB_NEXT:
    case KDB_NEXT_DUP:
    case KDB_NEXT_NODUP:
    case KDB_PREV:
    case KDB_PREV_DUP:
    case KDB_PREV_NODUP:
      return true;
    default:
      return false;
  }
}

}  // namespace

RemoteCursor::RemoteCursor(RemoteDatabase* db, int id) : db_(db), id_(id) { dbc_db = db; }

int RemoteCursor::close() {
  __dbc_close_msg msg{};
  msg.cursor_id = id_;
  int rc = call_status(db_->conn(), msg);
  db_->forget(this);
  delete this;
  return rc;
}

int RemoteCursor::count(uint32_t* countp, uint32_t flags) {
  if (countp == nullptr) return EINVAL;
  __dbc_count_msg msg{};
  msg.cursor_id = id_;
  msg.flags = flags;
  rpc::Reply<__dbc_count_reply> reply;
  int rc = call_status(db_->conn(), msg, reply);
  if (rc == 0) *countp = reply->count;
  return rc;
}

int RemoteCursor::del(uint32_t flags) {
  __dbc_del_msg msg{};
  msg.cursor_id = id_;
  msg.flags = flags;
  return call_status(db_->conn(), msg);
}

int RemoteCursor::dup(Cursor** cursorp, uint32_t flags) {
  if (cursorp == nullptr) return EINVAL;
  *cursorp = nullptr;
  __dbc_dup_msg msg{};
  msg.cursor_id = id_;
  msg.flags = flags;
  rpc::Reply<__dbc_dup_reply> reply;
  int rc = call_status(db_->conn(), msg, reply);
  if (rc != 0) return rc;
  // The copy belongs to the same database, as on the server.
  Cursor* copy = nullptr;
  rc = db_->adopt_cursor(reply->cursor_id, &copy);
  *cursorp = copy;
  return rc;
}

int RemoteCursor::get(Datum* key, Datum* data, uint32_t flags) {
  if (key == nullptr || data == nullptr) return EINVAL;
  __dbc_get_msg msg{};
  msg.cursor_id = id_;
  msg.flags = flags;
  uint32_t op = flags & KDB_OPMASK;
  GetInputs inputs{.key = !key_is_result_only(op), .data = get_data_is_input(op)};
  return call_get(db_->conn(), &msg, key, data, inputs, &key_buf_, &data_buf_);
}

int RemoteCursor::put(Datum* key, Datum* data, uint32_t flags) {
  if (key == nullptr || data == nullptr) return EINVAL;
  __dbc_put_msg msg{};
  msg.cursor_id = id_;
  WireBytes k = input_bytes(key);
  set_key_fields(&msg, key, k, partial_bit(key));
  set_data_fields(&msg, data, input_bytes(data));
  msg.flags = flags;
  rpc::Reply<__dbc_put_reply> reply;
  int rc = call_status(db_->conn(), msg, reply);
  if (rc != 0) return rc;
  // A record-number database answers KDB_AFTER and KDB_BEFORE with the new
  // record's number.
  if (reply->key.key_len == 0 || same_bytes(k, reply->key.key_val, reply->key.key_len)) return 0;
  return store_result(key, reply->key.key_val, reply->key.key_len, &key_buf_);
}

}  // namespace kestrune::remote
