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
#include "procs/entries.h"
#include "procs/record_common.h"
#include "procs/record_limit.h"

namespace kestrune {
namespace {

__db_cursor_reply g_cursor_reply;
__db_join_reply g_join_reply;
__dbc_close_reply g_close_reply;
__dbc_count_reply g_count_reply;
__dbc_del_reply g_del_reply;
__dbc_dup_reply g_dup_reply;
__dbc_get_reply g_get_reply;
int g_get_free_on_next_call;
__dbc_put_reply g_put_reply;
int g_put_free_on_next_call;

// Fills a new cursor entry once its library call has succeeded, and
// answers its id.
int32_t fill_cursor_entry(handle_entry* entry, Cursor* cursor, handle_entry* parent, handle_entry* owner) {
  entry->kind = HANDLE_CURSOR;
  entry->object = cursor;
  entry->parent = parent;
  entry->activity_owner = owner;
  client_quota_charge(entry);
  handle_apply_timeout(entry, inherited_timeout(owner));
  handle_touch(entry);
  return entry->id;
}

void db_cursor_body(int32_t db_id, int32_t txn_id, uint32_t flags, __db_cursor_reply* reply) {
  handle_entry* db_entry = find_and_touch(db_id, HANDLE_DB, &reply->status);
  if (db_entry == nullptr) return;
  Transaction* txn = nullptr;
  if (!find_optional_txn(txn_id, &txn, &reply->status)) return;
  if ((reply->status = client_quota_admit(HANDLE_CURSOR)) != 0) return;
  handle_entry* entry = handle_new(&reply->status);
  if (entry == nullptr) return;
  Cursor* cursor = nullptr;
  int ret = db_of(db_entry)->cursor(txn, &cursor, flags);
  if (ret != 0) {
    handle_release(entry);
    reply->status = ret;
    return;
  }
  reply->cursor_id = fill_cursor_entry(entry, cursor, db_entry, db_entry->activity_owner);
  reply->status = 0;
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

void db_join_body(int32_t db_id, const int32_t* ids, uint32_t flags, __db_join_reply* reply) {
  handle_entry* db_entry = find_and_touch(db_id, HANDLE_DB, &reply->status);
  if (db_entry == nullptr) return;
  if ((reply->status = client_quota_admit(HANDLE_CURSOR)) != 0) return;
  handle_entry* entry = handle_new(&reply->status);
  if (entry == nullptr) return;
  Database* db = db_of(db_entry);
  size_t n = join_id_count(ids);
  // One slot per cursor pointer, and the null that ends the array.
  size_t cursors_size = (n + 1) * sizeof(Cursor*);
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
    cursors[i] = cursor_of(listed);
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

// The prologue of every dbc_ procedure: the cursor's entry, touched.
handle_entry* find_cursor(int32_t cursor_id, int* status) {
  return find_and_touch(cursor_id, HANDLE_CURSOR, status);
}

void dbc_dup_body(int32_t cursor_id, uint32_t flags, __dbc_dup_reply* reply) {
  handle_entry* original = find_cursor(cursor_id, &reply->status);
  if (original == nullptr) return;
  if ((reply->status = client_quota_admit(HANDLE_CURSOR)) != 0) return;
  handle_entry* entry = handle_new(&reply->status);
  if (entry == nullptr) return;
  Cursor* copy = nullptr;
  int ret = cursor_of(original)->dup(&copy, flags);
  if (ret != 0) {
    handle_release(entry);
    reply->status = ret;
    return;
  }
  reply->cursor_id = fill_cursor_entry(entry, copy, original->parent, original->activity_owner);
  reply->status = 0;
}

void dbc_get_body(int32_t cursor_id, uint32_t key_dlen, uint32_t key_doff, uint32_t key_flags,
                  const char* key_bytes, u_int key_len, uint32_t data_dlen, uint32_t data_doff,
                  uint32_t data_flags, const char* data_bytes, u_int data_len, uint32_t flags,
                  __dbc_get_reply* reply, int* free_on_next_call) {
  handle_entry* entry = find_cursor(cursor_id, &reply->status);
  if (entry == nullptr) return;
  *free_on_next_call = 0;
  Cursor* cursor = cursor_of(entry);
  Datum key = make_datum(key_bytes, key_len, key_dlen, key_doff, result_flag_word(key_flags));
  Datum data = make_datum(data_bytes, data_len, data_dlen, data_doff, result_flag_word(data_flags));
  int ret = cursor->get(&key, &data, flags);
  Environment* env = cursor->dbc_db != nullptr ? cursor->dbc_db->db_env : nullptr;
  reply->status = place_read_results(env, ret, key, data, key_bytes, data_bytes,
                                     ReplyBytes{&reply->key.key_len, &reply->key.key_val},
                                     ReplyBytes{&reply->data.data_len, &reply->data.data_val}, free_on_next_call);
}

void dbc_put_body(int32_t cursor_id, uint32_t key_dlen, uint32_t key_doff, uint32_t key_flags,
                  const char* key_bytes, u_int key_len, uint32_t data_dlen, uint32_t data_doff,
                  uint32_t data_flags, const char* data_bytes, u_int data_len, uint32_t flags,
                  __dbc_put_reply* reply, int* free_on_next_call) {
  handle_entry* entry = find_cursor(cursor_id, &reply->status);
  if (entry == nullptr) return;
  Datum key = make_datum(key_bytes, key_len, key_dlen, key_doff, key_flags & KDB_DBT_PARTIAL);
  Datum data = make_datum(data_bytes, data_len, data_dlen, data_doff, data_flags);
  *free_on_next_call = 0;
  clear_bytes(ReplyBytes{&reply->key.key_len, &reply->key.key_val});
  int ret = check_partial_write(key);
  if (ret == 0) ret = check_partial_write(data);
  if (ret != 0) {
    reply->status = ret;
    return;
  }
  ret = cursor_of(entry)->put(&key, &data, flags);
  const handle_entry* db_entry = entry->parent;
  // The type code as the database's open left it in the handle.
  if (ret == 0 && (flags == KDB_AFTER || flags == KDB_BEFORE) && db_entry != nullptr &&
      db_of(db_entry)->db_type == KDB_RECNO) {
    // The new record's number, in the cursor's own memory: it stays valid
    // until the reply is sent, and the reply never releases it.
    reply->key.key_val = static_cast<char*>(key.data);
    reply->key.key_len = key.size;
  }
  reply->status = ret;
}

}  // namespace
}  // namespace kestrune

using namespace kestrune;

extern "C" {

__db_cursor_reply* __db_db_cursor_1(__db_cursor_msg* msg) {
  db_cursor_body(msg->db_id, msg->txn_id, msg->flags, &g_cursor_reply);
  return &g_cursor_reply;
}

__db_join_reply* __db_db_join_1(__db_join_msg* msg) {
  int32_t* ids = nullptr;
  int ret = build_join_ids(msg->cursor_list, &ids);
  if (ret != 0) {
    g_join_reply.status = ret;
    return &g_join_reply;
  }
  db_join_body(msg->db_id, ids, msg->flags, &g_join_reply);
  release_join_ids(ids);
  return &g_join_reply;
}

__dbc_close_reply* __db_dbc_close_1(__dbc_close_msg* msg) {
  handle_entry* entry = find_cursor(msg->cursor_id, &g_close_reply.status);
  if (entry != nullptr) {
    // The library frees the cursor whatever it answers.
    g_close_reply.status = cursor_of(entry)->close();
    handle_release(entry);
  }
  return &g_close_reply;
}

__dbc_count_reply* __db_dbc_count_1(__dbc_count_msg* msg) {
  handle_entry* entry = find_cursor(msg->cursor_id, &g_count_reply.status);
  if (entry != nullptr) {
    uint32_t count = 0;
    int ret = cursor_of(entry)->count(&count, msg->flags);
    if (ret == 0) g_count_reply.count = count;
    g_count_reply.status = ret;
  }
  return &g_count_reply;
}

__dbc_del_reply* __db_dbc_del_1(__dbc_del_msg* msg) {
  handle_entry* entry = find_cursor(msg->cursor_id, &g_del_reply.status);
  if (entry != nullptr) g_del_reply.status = cursor_of(entry)->del(msg->flags);
  return &g_del_reply;
}

__dbc_dup_reply* __db_dbc_dup_1(__dbc_dup_msg* msg) {
  dbc_dup_body(msg->cursor_id, msg->flags, &g_dup_reply);
  return &g_dup_reply;
}

__dbc_get_reply* __db_dbc_get_1(__dbc_get_msg* msg) {
  release_previous_reply(xdr___dbc_get_reply, &g_get_reply, &g_get_free_on_next_call);
  clear_bytes(ReplyBytes{&g_get_reply.key.key_len, &g_get_reply.key.key_val});
  clear_bytes(ReplyBytes{&g_get_reply.data.data_len, &g_get_reply.data.data_val});
  dbc_get_body(msg->cursor_id, msg->key_dlen, msg->key_doff, msg->key_flags, msg->key.key_val, msg->key.key_len,
               msg->data_dlen, msg->data_doff, msg->data_flags, msg->data.data_val, msg->data.data_len,
               msg->flags, &g_get_reply, &g_get_free_on_next_call);
  return &g_get_reply;
}

__dbc_put_reply* __db_dbc_put_1(__dbc_put_msg* msg) {
  // The flag is never set (the key, when there is one, is the library's to
  // keep), so this releases nothing; it empties the previous key.
  release_previous_reply(xdr___dbc_put_reply, &g_put_reply, &g_put_free_on_next_call);
  clear_bytes(ReplyBytes{&g_put_reply.key.key_len, &g_put_reply.key.key_val});
  dbc_put_body(msg->cursor_id, msg->key_dlen, msg->key_doff, msg->key_flags, msg->key.key_val, msg->key.key_len,
               msg->data_dlen, msg->data_doff, msg->data_flags, msg->data.data_val, msg->data.data_len,
               msg->flags, &g_put_reply, &g_put_free_on_next_call);
  return &g_put_reply;
}

}  // extern "C"
