// Cursors over the network.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "datum_io.h"
#include "record_get.h"
#include "remote_handles.h"

namespace kestrune::remote {
namespace {

// Operations whose key is a result only: the cursor moves and reports
// where it stands. For every other operation the key is sent.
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

// Operations that leave the caller's key as it was: it names what to find,
// or (KDB_GET_RECNO) the number goes into data.
bool key_is_input_only(uint32_t op) {
  return op == KDB_SET || op == KDB_SET_RECNO || op == KDB_GET_BOTH || op == KDB_GET_BOTH_RANGE ||
         op == KDB_GET_RECNO;
}

// The items of a cursor's get, as the embedded library fills them.
GetShape cursor_get_shape(uint32_t op, bool numbered) {
  GetShape shape;
  shape.key_in = !key_is_result_only(op);
  shape.data_in = op == KDB_GET_BOTH || op == KDB_GET_BOTH_RANGE;
  shape.key_out = !key_is_input_only(op);
  shape.data_out = true;
  if (numbered) shape.key_bound = sizeof(uint32_t);
  if (op == KDB_GET_RECNO) shape.data_bound = sizeof(uint32_t);
  return shape;
}

// A join cursor's get fills key with the matching item and, unless the
// operation is KDB_JOIN_ITEM, data with its primary record; nothing is
// input.
GetShape join_get_shape(uint32_t op) {
  GetShape shape;
  shape.key_out = true;
  shape.data_out = op != KDB_JOIN_ITEM;
  return shape;
}

// Whether a successful get leaves the cursor elsewhere than it stood:
// all but KDB_CURRENT and KDB_GET_RECNO, which read where it stands.
bool get_moves(uint32_t op) { return op != KDB_CURRENT && op != KDB_GET_RECNO; }

void close_on_server(rpc::Connection& conn, int cursor_id) {
  __dbc_close_msg msg{};
  msg.cursor_id = cursor_id;
  (void)call_status(conn, msg);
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
  rc = db_->adopt_cursor(reply->cursor_id, &copy, false, flags == KDB_POSITION && positioned_);
  *cursorp = copy;
  return rc;
}

int RemoteCursor::get(Datum* key, Datum* data, uint32_t flags) {
  uint32_t op = flags & KDB_OPMASK;
  // A join cursor's KDB_JOIN_ITEM neither reads nor fills data.
  bool data_unused = join_ && op == KDB_JOIN_ITEM;
  Datum unused{};
  if (data == nullptr && data_unused) data = &unused;
  if (key == nullptr || data == nullptr) return EINVAL;
  int rc = check_item(key);
  if (rc == 0 && !data_unused) rc = check_item(data);
  if (rc != 0) return rc;
  __dbc_get_msg msg{};
  msg.cursor_id = id_;
  msg.flags = flags;
  if (join_) return join_get(&msg, key, data, op);
  bool numbered = db_->db_type == KDB_RECNO || db_->db_type == KDB_QUEUE;
  GetShape shape = cursor_get_shape(op, numbered);
  if (get_moves(op) && may_misfit(shape, key, data)) return get_through_copy(&msg, key, data, shape);
  PlacedResult placed_key(key), placed_data(data);
  if ((rc = exchange_get(db_->conn(), &msg, key, data, shape, &placed_key, &placed_data)) != 0) return rc;
  placed_data.keep(&data_buf_);
  placed_key.keep(&key_buf_);
  positioned_ = true;
  return 0;
}

namespace {

// A malloc'd copy of held bytes for PlacedResult::place, which may take the
// block over; whatever it leaves is freed here.
struct PlaceableCopy {
  char* val = nullptr;
  u_int len = 0;
  PlaceableCopy() = default;
  PlaceableCopy(const PlaceableCopy&) = delete;
  PlaceableCopy& operator=(const PlaceableCopy&) = delete;
  ~PlaceableCopy() { std::free(val); }
  bool make(const std::string& bytes) {
    len = static_cast<u_int>(bytes.size());
    if (bytes.empty()) return true;
    val = static_cast<char*>(std::malloc(bytes.size()));
    if (val == nullptr) return false;
    std::memcpy(val, bytes.data(), bytes.size());
    return true;
  }
  ReplyField field() { return ReplyField{&val, &len}; }
};

void window_of(const Datum* d, uint32_t out[3]) {
  out[0] = partial_bit(d);
  out[1] = out[0] != 0 ? d->dlen : 0;
  out[2] = out[0] != 0 ? d->doff : 0;
}

bool same_window(const uint32_t a[3], const uint32_t b[3]) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

}  // namespace

int RemoteCursor::join_get(__dbc_get_msg* msg, Datum* key, Datum* data, uint32_t op) {
  GetShape shape = join_get_shape(op);
  uint32_t key_window[3], data_window[3];
  window_of(key, key_window);
  window_of(data, data_window);
  // A held result serves a get of the same shape, and a primary record's
  // result a KDB_JOIN_ITEM too (its key is the item). Any other get asks
  // the server, whose join has already moved past the held item: a held
  // item without its primary record cannot answer a get that wants one.
  bool serves = held_.op == op || (held_.op == 0 && op == KDB_JOIN_ITEM);
  if (held_.held && (!serves || !same_window(held_.key_window, key_window) ||
                     (shape.data_out && !same_window(held_.data_window, data_window)))) {
    held_ = HeldJoinResult{};
  }
  if (!held_.held) {
    set_key_fields(msg, key, WireBytes{}, partial_bit(key));
    set_data_fields(msg, data, WireBytes{});
    rpc::Reply<__dbc_get_reply> reply;
    int rc = call_status(db_->conn(), *msg, reply);
    if (rc != 0) return rc;
    try {
      held_.key.assign(reply->key.key_len != 0 ? reply->key.key_val : "", reply->key.key_len);
      if (shape.data_out) held_.data.assign(reply->data.data_len != 0 ? reply->data.data_val : "", reply->data.data_len);
    } catch (const std::bad_alloc&) {
      held_ = HeldJoinResult{};
      return ENOMEM;
    }
    held_.held = true;
    held_.op = op;
    std::memcpy(held_.key_window, key_window, sizeof key_window);
    std::memcpy(held_.data_window, data_window, sizeof data_window);
  }
  PlaceableCopy key_bytes, data_bytes;
  if (!key_bytes.make(held_.key) || (shape.data_out && !data_bytes.make(held_.data))) return ENOMEM;
  PlacedResult placed_key(key), placed_data(data);
  if (shape.data_out) {
    if (int rc = placed_data.place(data_bytes.field()); rc != 0) return rc;
  }
  if (int rc = placed_key.place(key_bytes.field()); rc != 0) return rc;
  placed_data.keep(&data_buf_);
  placed_key.keep(&key_buf_);
  held_ = HeldJoinResult{};
  return 0;
}

int RemoteCursor::get_through_copy(__dbc_get_msg* msg, Datum* key, Datum* data, const GetShape& shape) {
  rpc::Connection& conn = db_->conn();
  __dbc_dup_msg dup_msg{};
  dup_msg.cursor_id = id_;
  dup_msg.flags = KDB_POSITION;
  int copy = 0;
  {
    rpc::Reply<__dbc_dup_reply> reply;
    int rc = call_status(conn, dup_msg, reply);
    if (rc != 0) return rc;
    copy = reply->cursor_id;
  }
  msg->cursor_id = copy;
  PlacedResult placed_key(key), placed_data(data);
  int rc = exchange_get(conn, msg, key, data, shape, &placed_key, &placed_data);
  // The cursor that stands where the operation's answer says goes on; the
  // other goes. On a lost connection the close cannot reach the server,
  // whose timeout then ends the cursor.
  close_on_server(conn, rc == 0 ? id_ : copy);
  if (rc != 0) return rc;
  id_ = copy;
  positioned_ = true;
  placed_data.keep(&data_buf_);
  placed_key.keep(&key_buf_);
  return 0;
}

int RemoteCursor::put(Datum* key, Datum* data, uint32_t flags) {
  if (key == nullptr || data == nullptr) return EINVAL;
  // A read-only database answers EACCES before its items are checked.
  if (!db_->read_only()) {
    if (int rc = check_item(key); rc != 0) return rc;
    if (int rc = check_item(data); rc != 0) return rc;
  }
  // In a KDB_RENUMBER recno database KDB_AFTER and KDB_BEFORE make a new
  // record, whose number comes back in key (the only put that fills it).
  bool numbers = (flags == KDB_AFTER || flags == KDB_BEFORE) && db_->db_type == KDB_RECNO;
  if (numbers && !join_ && positioned_ && !db_->read_only() && (db_->db_flags & KDB_RENUMBER) != 0 &&
      may_not_fit(key, sizeof(uint32_t))) {
    // The embedded library stores the number in key before it writes, so
    // a key without room for it inserts nothing.
    key->size = sizeof(uint32_t);
    return ENOMEM;
  }
  __dbc_put_msg msg{};
  msg.cursor_id = id_;
  set_key_fields(&msg, key, input_bytes(key), partial_bit(key));
  set_data_fields(&msg, data, input_bytes(data));
  msg.flags = flags;
  rpc::Reply<__dbc_put_reply> reply;
  int rc = call_status(db_->conn(), msg, reply);
  if (rc != 0) return rc;
  positioned_ = true;
  if (!numbers || reply->key.key_len == 0) return 0;
  PlacedResult placed_key(key);
  if ((rc = placed_key.place(ReplyField{&reply->key.key_val, &reply->key.key_len})) != 0) return rc;
  placed_key.keep(&key_buf_);
  return 0;
}

}  // namespace kestrune::remote
