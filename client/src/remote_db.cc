// Databases over the network: handle life, settings, records, statistics.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "datum_io.h"
#include "private_txn.h"
#include "record_get.h"
#include "remote_handles.h"

namespace kestrune::remote {
namespace {

// Sends one of the ten settings, which share a record shape.
template <typename Msg, typename Value>
int send_setting(rpc::Connection& conn, int db_id, Value Msg::*field, uint32_t value) {
  Msg msg{};
  msg.db_id = db_id;
  // The member pointer names which field to set, so one body serves each setting. The assignment
  // converts value to the field's own type.
  msg.*field = value;
  return call_status(conn, msg);
}

// A null name goes out as an empty string, so the server cannot tell the two apart. The text is
// borrowed, not copied: the cast only fits it to the message's char* fields, and it must stay
// valid until the call returns.
char* text_or_empty(const char* text) { return const_cast<char*>(text == nullptr ? "" : text); }

}  // namespace

RemoteDatabase::RemoteDatabase(RemoteEnvironment* env, int id) : env_(env), id_(id) { db_env = env; }

RemoteDatabase::~RemoteDatabase() = default;

// Each cursor handle points back to this database, so the cursors end first. The object is gone
// when this returns, and the caller must not touch a member afterwards.
void RemoteDatabase::end() {
  for (RemoteCursor* c : cursors_) c->end_quietly();
  cursors_.clear();
  delete this;
}

// The last step of close, remove and rename. Their server call is the argument, so it runs while
// the handle still exists, and the handle then goes whatever rc says. The environment forgets the
// pointer before it dangles.
int RemoteDatabase::finish(int rc) {
  env_->forget(this);
  end();
  return rc;
}

int RemoteDatabase::open(const char* file, const char* database, int type, uint32_t flags, int mode) {
  __db_open_msg msg{};
  msg.db_id = id_;
  msg.file_name = text_or_empty(file);
  msg.sub_name = text_or_empty(database);
  msg.type = type;
  msg.flags = flags;
  msg.mode = mode;
  rpc::Reply<__db_open_reply> reply;
  int rc = call_status(conn(), msg, reply);
  if (rc == 0) {
    // The type comes from the reply, not from the argument. It later decides whether keys are
    // record numbers, so a failed open leaves it as it was.
    db_type = reply->type;
    db_flags = reply->db_flags;
    // Remembered from the caller's flags so that later writes can skip the local item checks and
    // let the server refuse them.
    read_only_ = (flags & KDB_RDONLY) != 0;
  }
  return rc;
}

int RemoteDatabase::close(uint32_t flags) {
  __db_close_msg msg{};
  msg.db_id = id_;
  msg.flags = flags;
  return finish(call_status(conn(), msg));
}

int RemoteDatabase::remove(const char* file, const char* database, uint32_t flags) {
  __db_remove_msg msg{};
  msg.db_id = id_;
  msg.file_name = text_or_empty(file);
  msg.sub_name = text_or_empty(database);
  msg.flags = flags;
  return finish(call_status(conn(), msg));
}

int RemoteDatabase::rename(const char* file, const char* database, const char* newname, uint32_t flags) {
  __db_rename_msg msg{};
  msg.db_id = id_;
  msg.file_name = text_or_empty(file);
  msg.sub_name = text_or_empty(database);
  msg.new_name = text_or_empty(newname);
  msg.flags = flags;
  return finish(call_status(conn(), msg));
}

int RemoteDatabase::sync(uint32_t flags) {
  __db_sync_msg msg{};
  msg.db_id = id_;
  msg.flags = flags;
  return call_status(conn(), msg);
}

// On success statp, really the address of a pointer, receives one block of 32-bit counters in the
// reply's order. It comes from alloc, or from malloc when alloc is null, and belongs to the
// caller. After a failure the pointer is null.
int RemoteDatabase::stat(void* statp, void* (*alloc)(size_t), uint32_t flags) {
  if (statp == nullptr) return EINVAL;
  *static_cast<void**>(statp) = nullptr;
  __db_stat_msg msg{};
  msg.db_id = id_;
  msg.flags = flags;
  rpc::Reply<__db_stat_reply> reply;
  int rc = call_status(conn(), msg, reply);
  if (rc != 0) return rc;
  size_t n = 0;
  for (stats_list_element* e = reply->stats; e != nullptr; e = e->next) ++n;
  // Never fewer counters than a type documents, so that a reader of the
  // documented block never runs past it, even on a short reply.
  size_t counters = n > 20 ? n : 20;
  // A reply of 12 elements still gets 20 counters, 80 bytes; one of 25 gets 100 bytes.
  size_t bytes = counters * sizeof(uint32_t);
  auto* block = static_cast<uint32_t*>(alloc != nullptr ? alloc(bytes) : std::malloc(bytes));
  if (block == nullptr) return ENOMEM;
  // Counters the reply does not carry, and the missing bytes of a short value, read as zero.
  std::memset(block, 0, bytes);
  size_t i = 0;
  for (stats_list_element* e = reply->stats; e != nullptr; e = e->next, ++i) {
    // Each value is the server's four bytes; a shorter one would be a
    // broken reply, and is read as far as it goes.
    u_int len = e->value.value_len < sizeof(uint32_t) ? e->value.value_len : sizeof(uint32_t);
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (len > 0) std::memcpy(&block[i], e->value.value_val, len);
  }
  *static_cast<void**>(statp) = block;
  return 0;
}

// Answers 0 without looking at the items when a write meets a read-only database, so that the
// request still goes out and the server's own refusal is what the caller sees. A null data means
// the operation has no data item.
int RemoteDatabase::refuse_items(const Datum* key, const Datum* data, bool write) const {
  if (write && read_only_) return 0;
  int rc = check_item(key);
  if (rc == 0 && data != nullptr) rc = check_item(data);
  return rc;
}

// Does all of a get that needs no exchange, for both the single call and the batch. The key and
// data fields of msg stay unset: the sender fills them afterwards, as shape says.
int RemoteDatabase::prepare_get(Transaction* txn, Datum* key, Datum* data, uint32_t flags, __db_get_msg* msg,
                                 GetShape* shape) {
  if (key == nullptr || data == nullptr) return EINVAL;
  if (int rc = refuse_items(key, data, false); rc != 0) return rc;
  *msg = __db_get_msg{};
  msg->db_id = id_;
  if (int rc = env_->txn_id_of(txn, &msg->txn_id); rc != 0) return rc;
  msg->flags = flags;
  uint32_t op = flags & KDB_OPMASK;
  // KDB_CONSUME hands out the head of a queue, its number in key; every
  // other get reads key's data and fills data alone.
  *shape = GetShape{};
  shape->key_in = op != KDB_CONSUME;
  shape->data_in = op == KDB_GET_BOTH;
  shape->key_out = op == KDB_CONSUME;
  shape->data_out = true;
  // This bound counts only where key is filled, which is KDB_CONSUME, whose key is a 4-byte record
  // number.
  shape->key_bound = sizeof(uint32_t);
  return 0;
}

int RemoteDatabase::get(Transaction* txn, Datum* key, Datum* data, uint32_t flags) {
  __db_get_msg msg;
  GetShape shape;
  if (int rc = prepare_get(txn, key, data, flags, &msg, &shape); rc != 0) return rc;
  uint32_t op = flags & KDB_OPMASK;
  // A consume takes the record off the queue, so a result that does not fit has to be foreseen or
  // undone. This first test assumes data of unknown length and costs no call; only if it fails is
  // the record length looked up.
  if (op == KDB_CONSUME && db_type == KDB_QUEUE && !read_only_ && may_misfit(shape, key, data)) {
    // Every record of a queue has its length: when that is known, a buffer
    // it fits needs no guard.
    shape.data_bound = queue_result_length(data);
    // With the length still unknown the bound stays UINT32_MAX, and the consume is guarded.
    if (may_misfit(shape, key, data)) return consume_guarded(&msg, key, data, shape);
  }
  PlacedResult placed_key(key), placed_data(data);
  int rc = exchange_get(conn(), &msg, key, data, shape, &placed_key, &placed_data);
  if (rc != 0) return rc;
  placed_data.keep(&data_buf_);
  placed_key.keep(&key_buf_);
  return 0;
}

// The longest data a consume can return under the caller's partial window. The record length is
// asked for once and then kept in queue_re_len_, where 0 means not known yet. When it cannot be
// learned the answer is UINT32_MAX, no bound, and the next call asks again.
uint32_t RemoteDatabase::queue_result_length(const Datum* data) {
  if (queue_re_len_ == 0) {
    void* block = nullptr;
    if (stat(&block, nullptr, 0) != 0) return UINT32_MAX;
    queue_re_len_ = static_cast<QueueStat*>(block)->qs_re_len;
    // stat was given no allocator, so the block came from malloc.
    std::free(block);
    if (queue_re_len_ == 0) return UINT32_MAX;
  }
  if ((data->flags & KDB_DBT_PARTIAL) == 0) return queue_re_len_;
  // Tested before the subtraction, which would otherwise wrap around. With records of 100 bytes
  // and doff 90, 10 bytes remain: a dlen of 20 yields 10, a dlen of 4 yields 4, and a doff of 100
  // or more yields 0.
  if (data->doff >= queue_re_len_) return 0;
  uint32_t rest = queue_re_len_ - data->doff;
  return data->dlen < rest ? data->dlen : rest;
}

// On entry msg carries the caller's transaction id, which becomes the parent of the private one;
// the consume then runs under the private id.
int RemoteDatabase::consume_guarded(__db_get_msg* msg, Datum* key, Datum* data, const GetShape& shape) {
  PrivateTxn own(conn());
  int rc = own.begin(env_->id(), msg->txn_id);
  if (rc != 0) return rc;
  msg->txn_id = own.id();
  PlacedResult placed_key(key), placed_data(data);
  // A result that does not fit returns here, and own's abort puts the
  // record back at the head of the queue.
  if ((rc = exchange_get(conn(), msg, key, data, shape, &placed_key, &placed_data)) != 0) return rc;
  // The results are kept only after the commit. If it fails, the placements are taken back, so the
  // caller is not handed a record whose removal did not go through.
  if ((rc = own.commit()) != 0) return rc;
  placed_data.keep(&data_buf_);
  placed_key.keep(&key_buf_);
  return 0;
}

// Checks and fills a put without sending it, for put and for put_many. Any answer but 0 means msg
// must not be sent.
int RemoteDatabase::prepare_put(Transaction* txn, Datum* key, Datum* data, uint32_t flags, __db_put_msg* msg) {
  if (key == nullptr || data == nullptr) return EINVAL;
  if (int rc = refuse_items(key, data, true); rc != 0) return rc;
  *msg = __db_put_msg{};
  msg->db_id = id_;
  if (int rc = env_->txn_id_of(txn, &msg->txn_id); rc != 0) return rc;
  // Under KDB_APPEND the key is a result only: the new record's number.
  bool append = (flags & KDB_OPMASK) == KDB_APPEND;
  if (flags == KDB_APPEND && !read_only_ && (db_type == KDB_RECNO || db_type == KDB_QUEUE) &&
      may_not_fit(key, sizeof(uint32_t))) {
    // The embedded library stores the number in key before it writes, so
    // a key without room for it appends nothing.
    key->size = sizeof(uint32_t);
    // The caller can read from key->size how much room is needed, 4 bytes.
    return ENOMEM;
  }
  set_key_fields(msg, key, append ? WireBytes{} : input_bytes(key), partial_bit(key));
  set_data_fields(msg, data, input_bytes(data));
  msg->flags = flags;
  return 0;
}

int RemoteDatabase::put(Transaction* txn, Datum* key, Datum* data, uint32_t flags) {
  __db_put_msg msg;
  if (int rc = prepare_put(txn, key, data, flags, &msg); rc != 0) return rc;
  rpc::Reply<__db_put_reply> reply;
  // Read before the call, because the call itself can lose the connection and commit_outcome needs
  // to know the state from before.
  const bool lost_before = conn().lost();
  int rc = call_status(conn(), msg, reply);
  if (txn == nullptr) rc = commit_outcome(rc, lost_before, env_->replica_set());
  // Other puts leave the caller's key untouched.
  if (rc != 0 || (flags & KDB_OPMASK) != KDB_APPEND) return rc;
  PlacedResult placed_key(key);
  if ((rc = placed_key.place(ReplyField{&reply->key.key_val, &reply->key.key_len})) != 0) return rc;
  placed_key.keep(&key_buf_);
  return 0;
}

// del and key_range send the key's whole flag word: the server hands it to
// the library unchanged, as a program's own Datum reaches the embedded one.
int RemoteDatabase::del(Transaction* txn, Datum* key, uint32_t flags) {
  if (key == nullptr) return EINVAL;
  if (int rc = refuse_items(key, nullptr, true); rc != 0) return rc;
  __db_del_msg msg{};
  msg.db_id = id_;
  if (int rc = env_->txn_id_of(txn, &msg.txn_id); rc != 0) return rc;
  set_key_fields(&msg, key, input_bytes(key), key->flags);
  msg.flags = flags;
  const bool lost_before = conn().lost();
  const int rc = call_status(conn(), msg);
  return txn == nullptr ? commit_outcome(rc, lost_before, env_->replica_set()) : rc;
}

int RemoteDatabase::key_range(Transaction* txn, Datum* key, KeyRange* range, uint32_t flags) {
  if (key == nullptr || range == nullptr) return EINVAL;
  // This is a read, so the key is checked even when the database is read-only.
  if (int rc = check_item(key); rc != 0) return rc;
  __db_key_range_msg msg{};
  msg.db_id = id_;
  if (int rc = env_->txn_id_of(txn, &msg.txn_id); rc != 0) return rc;
  set_key_fields(&msg, key, input_bytes(key), key->flags);
  msg.flags = flags;
  rpc::Reply<__db_key_range_reply> reply;
  int rc = call_status(conn(), msg, reply);
  if (rc != 0) return rc;
  // The caller's range is written only once the call has succeeded.
  range->less = reply->less;
  range->equal = reply->equal;
  range->greater = reply->greater;
  return 0;
}

int RemoteDatabase::cursor(Transaction* txn, Cursor** cursorp, uint32_t flags) {
  if (cursorp == nullptr) return EINVAL;
  *cursorp = nullptr;
  __db_cursor_msg msg{};
  msg.db_id = id_;
  if (int rc = env_->txn_id_of(txn, &msg.txn_id); rc != 0) return rc;
  msg.flags = flags;
  rpc::Reply<__db_cursor_reply> reply;
  int rc = call_status(conn(), msg, reply);
  if (rc != 0) return rc;
  return adopt_cursor(reply->cursor_id, cursorp);
}

// Wraps a cursor that already exists on the server in a handle and enters it in cursors_, so that
// ending the database ends it too. If either step fails, the server's cursor is closed by its id
// and *cursorp is not set.
int RemoteDatabase::adopt_cursor(int cursor_id, Cursor** cursorp, bool join, bool positioned) {
  auto* c = new (std::nothrow) RemoteCursor(this, cursor_id);
  if (c == nullptr || !insert_nothrow(&cursors_, c)) {
    // No handle to give the caller: the server's must not outlive the call.
    if (c != nullptr) c->end_quietly();
    __dbc_close_msg msg{};
    msg.cursor_id = cursor_id;
    (void)call_status(conn(), msg);
    return ENOMEM;
  }
  c->join_ = join;
  c->positioned_ = positioned;
  *cursorp = c;
  return 0;
}

int RemoteDatabase::join(Cursor** cursors, Cursor** cursorp, uint32_t flags) {
  if (cursors == nullptr || cursorp == nullptr) return EINVAL;
  *cursorp = nullptr;
  // The caller's list ends with a null pointer, and an empty list is refused.
  size_t n = 0;
  while (cursors[n] != nullptr) ++n;
  if (n == 0) return EINVAL;
  // The list names each cursor by its id in native byte order.
  std::vector<int32_t> ids;
  std::vector<cursor_list_element> elements;
  try {
    // Both vectors get their full size before any address is taken. The elements point into ids
    // and at each other, so a later resize would leave those pointers dangling.
    ids.resize(n);
    elements.resize(n);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  for (size_t i = 0; i < n; ++i) {
    auto* c = dynamic_cast<RemoteCursor*>(cursors[i]);
    // An id means something only on the connection that issued it, so a cursor of another kind or
    // from another connection is refused before anything is sent.
    if (c == nullptr || &c->db()->conn() != &conn()) return EINVAL;
    ids[i] = c->id();
    elements[i].id_bytes.id_bytes_len = sizeof(int32_t);
    elements[i].id_bytes.id_bytes_val = reinterpret_cast<char*>(&ids[i]);
    // For two cursors, element 0 points to element 1, whose next is null and ends the list.
    elements[i].next = i + 1 < n ? &elements[i + 1] : nullptr;
  }
  __db_join_msg msg{};
  msg.db_id = id_;
  msg.cursor_list = elements.data();
  msg.flags = flags;
  rpc::Reply<__db_join_reply> reply;
  int rc = call_status(conn(), msg, reply);
  if (rc != 0) return rc;
  // The handle is marked as a join cursor, which sends its gets through join_get.
  return adopt_cursor(reply->cursor_id, cursorp, true);
}

int RemoteDatabase::get_byteswapped() {
  __db_swapped_msg msg{};
  msg.db_id = id_;
  // The answer travels in the status itself, so the caller gets either it or an error code from
  // the same value.
  return call_status(conn(), msg);
}

int RemoteDatabase::set_flags(uint32_t flags) {
  int rc = send_setting(conn(), id_, &__db_flags_msg::flags, flags);
  // The local copy follows only what the server accepted. Flags add up over several calls until
  // open replaces them with the server's, and a cursor's put reads KDB_RENUMBER from here.
  if (rc == 0) db_flags |= flags;
  return rc;
}
int RemoteDatabase::set_lorder(int lorder) {
  // The cast keeps all 32 bits, so a negative int goes through send_setting's unsigned parameter
  // without loss.
  return send_setting(conn(), id_, &__db_lorder_msg::lorder, static_cast<uint32_t>(lorder));
}
int RemoteDatabase::set_pagesize(uint32_t pagesize) {
  return send_setting(conn(), id_, &__db_pagesize_msg::pagesize, pagesize);
}
int RemoteDatabase::set_bt_maxkey(uint32_t maxkey) {
  return send_setting(conn(), id_, &__db_bt_maxkey_msg::maxkey, maxkey);
}
int RemoteDatabase::set_bt_minkey(uint32_t minkey) {
  return send_setting(conn(), id_, &__db_bt_minkey_msg::minkey, minkey);
}
int RemoteDatabase::set_h_ffactor(uint32_t ffactor) {
  return send_setting(conn(), id_, &__db_h_ffactor_msg::ffactor, ffactor);
}
int RemoteDatabase::set_h_nelem(uint32_t nelem) {
  return send_setting(conn(), id_, &__db_h_nelem_msg::nelem, nelem);
}
int RemoteDatabase::set_re_delim(int delim) {
  return send_setting(conn(), id_, &__db_re_delim_msg::delim, static_cast<uint32_t>(delim));
}
int RemoteDatabase::set_re_pad(int pad) {
  return send_setting(conn(), id_, &__db_re_pad_msg::pad, static_cast<uint32_t>(pad));
}
int RemoteDatabase::set_re_len(uint32_t len) { return send_setting(conn(), id_, &__db_re_len_msg::len, len); }

}  // namespace kestrune::remote
