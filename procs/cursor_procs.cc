// The cursor procedures: db_cursor, db_join and dbc_dup make cursors;
// dbc_get, dbc_put, dbc_del and dbc_count drive them; dbc_close ends them.
//
// Every cursor entry has its database's entry as parent (so closing the
// database forgets it) and the environment's entry as activity owner (so
// using it keeps the environment alive), and times out after the
// environment's timeout. The transaction a cursor was opened in is not
// recorded: ending it leaves the entry in place.
#include <cerrno>
#include <cstring>

#include "handles/client_quota.h"
#include "procs/bodies.h"
#include "procs/record_common.h"
#include "procs/record_limit.h"

namespace kestrune {
namespace {

// Fills a new cursor entry once its library call has succeeded, and
// answers its id.
int32_t fill_cursor_entry(handle_entry* entry, Cursor* cursor, handle_entry* parent, handle_entry* owner) {
  fill_new_entry(entry, HANDLE_CURSOR, cursor, parent, owner);
  handle_apply_timeout(entry, inherited_timeout(owner));
  handle_touch(entry);
  return entry->id;
}

// The join's id array, ended by 0, built from the request's list. Answers
// 0 with *ids set (release with release_join_ids), EINVAL for an empty list
// or an element too short to hold an id, or the allocation's error code.
// An element whose id is 0 ends the array; what follows it is not read.
int build_join_ids(const cursor_list_element* list, int32_t** ids) {
  *ids = nullptr;
  if (list == nullptr) return EINVAL;
  size_t count = 0;
  for (const cursor_list_element* e = list; e != nullptr; e = e->next) {
    if (e->id_bytes.id_bytes_len < sizeof(int32_t)) return EINVAL;
    int32_t id;
    std::memcpy(&id, e->id_bytes.id_bytes_val, sizeof(id));
    if (id == 0) break;
    ++count;
  }
  void* block = nullptr;
  int ret = __os_malloc(nullptr, (count + 1) * sizeof(int32_t), nullptr, &block);
  if (ret != 0) return ret;
  int32_t* array = static_cast<int32_t*>(block);
  const cursor_list_element* e = list;
  for (size_t i = 0; i < count; ++i, e = e->next) std::memcpy(&array[i], e->id_bytes.id_bytes_val, sizeof(int32_t));
  array[count] = 0;
  *ids = array;
  return 0;
}

size_t join_id_count(const int32_t* ids) {
  size_t n = 0;
  while (ids[n] != 0) ++n;
  return n;
}

void release_join_ids(int32_t* ids) { __os_free(ids, (join_id_count(ids) + 1) * sizeof(int32_t)); }

// The prologue of every dbc_ procedure: the cursor's entry, touched, when
// the caller may do what the procedure does through it.
handle_entry* find_cursor(int32_t cursor_id, int* status) { return find_target(cursor_id, HANDLE_CURSOR, status); }

// The join itself, on the id array of the request's list.
void join_cursors(int32_t db_id, const int32_t* ids, uint32_t flags, __db_join_reply* reply) {
  handle_entry* db_entry = find_target(db_id, HANDLE_DB, &reply->status);
  if (db_entry == nullptr) return;
  if ((reply->status = client_quota_admit(HANDLE_CURSOR)) != 0) return;
  handle_entry* entry = handle_new(&reply->status);
  if (entry == nullptr) return;
  Database* db = db_object(db_entry);
  size_t n = join_id_count(ids);
  // One slot per cursor pointer, and the null that ends the array.
  size_t cursors_size = (n + 1) * sizeof(Cursor*);  // NOLINT(bugprone-sizeof-expression): an array of pointers
  void* block = nullptr;
  int ret = __os_malloc(db->db_env, cursors_size, nullptr, &block);
  if (ret != 0) {
    handle_release(entry);
    reply->status = ret;
    return;
  }
  Cursor** cursors = static_cast<Cursor**>(block);
  for (size_t i = 0; i < n; ++i) {
    // Listed cursors are looked up, not touched: using the join cursor does
    // not keep them alive either. Only a live cursor ever reaches the join.
    handle_entry* listed = handle_find(ids[i]);
    if (listed == nullptr || listed->kind != HANDLE_CURSOR) {
      handle_release(entry);
      __os_free(cursors, cursors_size);
      reply->status = ERR_UNKNOWN_ID;
      return;
    }
    cursors[i] = cursor_object(listed);
  }
  cursors[n] = nullptr;
  Cursor* join_cursor = nullptr;
  ret = db->join(cursors, &join_cursor, flags);
  if (ret != 0) {
    handle_release(entry);
    reply->status = ret;
  } else {
    reply->cursor_id = fill_cursor_entry(entry, join_cursor, db_entry, db_entry->activity_owner);
    reply->status = 0;
  }
  __os_free(cursors, cursors_size);
}

}  // namespace

void db_cursor_body(const __db_cursor_msg& request, ReplyFrame<__db_cursor_reply>& out) {
  __db_cursor_reply& reply = out.reply;
  handle_entry* db_entry = find_target(request.db_id, HANDLE_DB, &reply.status);
  if (db_entry == nullptr) return;
  Transaction* txn = nullptr;
  if (!find_optional_txn(request.txn_id, &txn, &reply.status)) return;
  if ((reply.status = client_quota_admit(HANDLE_CURSOR)) != 0) return;
  handle_entry* entry = handle_new(&reply.status);
  if (entry == nullptr) return;
  Cursor* cursor = nullptr;
  int ret = db_object(db_entry)->cursor(txn, &cursor, request.flags);
  if (ret != 0) {
    handle_release(entry);
    reply.status = ret;
    return;
  }
  reply.cursor_id = fill_cursor_entry(entry, cursor, db_entry, db_entry->activity_owner);
  reply.status = 0;
}

void db_join_body(const __db_join_msg& request, ReplyFrame<__db_join_reply>& out) {
  int32_t* ids = nullptr;
  int ret = build_join_ids(request.cursor_list, &ids);
  if (ret != 0) {
    out.reply.status = ret;
    return;
  }
  join_cursors(request.db_id, ids, request.flags, &out.reply);
  release_join_ids(ids);
}

void dbc_close_body(const __dbc_close_msg& request, ReplyFrame<__dbc_close_reply>& out) {
  handle_entry* entry = find_cursor(request.cursor_id, &out.reply.status);
  if (entry == nullptr) return;
  // The library frees the cursor whatever it answers.
  out.reply.status = cursor_object(entry)->close();
  handle_release(entry);
}

void dbc_count_body(const __dbc_count_msg& request, ReplyFrame<__dbc_count_reply>& out) {
  handle_entry* entry = find_cursor(request.cursor_id, &out.reply.status);
  if (entry == nullptr) return;
  uint32_t count = 0;
  int ret = cursor_object(entry)->count(&count, request.flags);
  if (ret == 0) out.reply.count = count;
  out.reply.status = ret;
}

void dbc_del_body(const __dbc_del_msg& request, ReplyFrame<__dbc_del_reply>& out) {
  handle_entry* entry = find_cursor(request.cursor_id, &out.reply.status);
  if (entry != nullptr) out.reply.status = cursor_object(entry)->del(request.flags);
}

void dbc_dup_body(const __dbc_dup_msg& request, ReplyFrame<__dbc_dup_reply>& out) {
  __dbc_dup_reply& reply = out.reply;
  handle_entry* original = find_cursor(request.cursor_id, &reply.status);
  if (original == nullptr) return;
  if ((reply.status = client_quota_admit(HANDLE_CURSOR)) != 0) return;
  handle_entry* entry = handle_new(&reply.status);
  if (entry == nullptr) return;
  Cursor* copy = nullptr;
  int ret = cursor_object(original)->dup(&copy, request.flags);
  if (ret != 0) {
    handle_release(entry);
    reply.status = ret;
    return;
  }
  reply.cursor_id = fill_cursor_entry(entry, copy, original->parent, original->activity_owner);
  reply.status = 0;
}

void dbc_get_body(const __dbc_get_msg& request, ReplyFrame<__dbc_get_reply>& out) {
  __dbc_get_reply& reply = out.reply;
  handle_entry* entry = find_cursor(request.cursor_id, &reply.status);
  if (entry == nullptr) return;
  Cursor* cursor = cursor_object(entry);
  Datum key = request_key(request, result_flag_word(request.key_flags));
  Datum data = request_data(request, result_flag_word(request.data_flags));
  int ret = cursor->get(&key, &data, request.flags);
  Environment* env = cursor->dbc_db != nullptr ? cursor->dbc_db->db_env : nullptr;
  reply.status = place_read_results(env, ret, key, data, request.key.key_val, request.data.data_val,
                                    key_field(reply), data_field(reply), &out.free_on_next_call);
}

void dbc_put_body(const __dbc_put_msg& request, ReplyFrame<__dbc_put_reply>& out) {
  __dbc_put_reply& reply = out.reply;
  handle_entry* entry = find_cursor(request.cursor_id, &reply.status);
  if (entry == nullptr) return;
  Datum key = request_key(request, request.key_flags & KDB_DBT_PARTIAL);
  Datum data = request_data(request, request.data_flags);
  int ret = check_put_records(key, data);
  if (ret != 0) {
    reply.status = ret;
    return;
  }
  ret = cursor_object(entry)->put(&key, &data, request.flags);
  const handle_entry* db_entry = entry->parent;
  // The type code as the database's open left it in the handle.
  if (ret == 0 && (request.flags == KDB_AFTER || request.flags == KDB_BEFORE) && db_entry != nullptr &&
      db_object(db_entry)->db_type == KDB_RECNO) {
    // The new record's number, in the cursor's own memory: it stays valid
    // until the reply is sent, and the reply never releases it.
    reply.key.key_val = static_cast<char*>(key.data);
    reply.key.key_len = key.size;
    out.empty_on_next_call = 1;
  }
  reply.status = ret;
}

}  // namespace kestrune
