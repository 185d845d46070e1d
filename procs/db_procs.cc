// The database handle procedures: db_create makes a handle in an
// environment; db_open opens a database through it; db_stat, db_swapped
// and db_sync query and flush it; db_close, db_remove and db_rename end it,
// and with it the entries of its cursors.
#include <cerrno>
#include <cstring>

#include "handles/client_quota.h"
#include "procs/entries.h"
#include "procs/record_common.h"

namespace kestrune {
namespace {

__db_create_reply g_create_reply;
__db_open_reply g_open_reply;
__db_close_reply g_close_reply;
__db_remove_reply g_remove_reply;
__db_rename_reply g_rename_reply;
__db_stat_reply g_stat_reply;
int g_stat_free_on_next_call;
__db_swapped_reply g_swapped_reply;
__db_sync_reply g_sync_reply;

void db_create_body(uint32_t flags, int32_t env_id, __db_create_reply* reply) {
  handle_entry* env_entry = find_and_touch(env_id, HANDLE_ENV, &reply->status);
  if (env_entry == nullptr) return;
  if ((reply->status = client_quota_admit(HANDLE_DB)) != 0) return;
  handle_entry* entry = handle_new(&reply->status);
  if (entry == nullptr) return;
  Database* db = nullptr;
  int ret = db_create(&db, env_of(env_entry), flags);
  if (ret != 0) {
    handle_release(entry);
    reply->status = ret;
    return;
  }
  entry->kind = HANDLE_DB;
  entry->object = db;
  entry->parent = env_entry;
  entry->activity_owner = env_entry;
  client_quota_charge(entry);
  reply->db_id = entry->id;
  reply->status = 0;
}

void db_open_body(int32_t db_id, const char* file_name, const char* sub_name, int type, uint32_t flags, int mode,
                  __db_open_reply* reply) {
  handle_entry* entry = find_and_touch(db_id, HANDLE_DB, &reply->status);
  if (entry == nullptr) return;
  Database* db = db_of(entry);
  int ret = db->open(file_name, sub_name, type, flags, mode);
  if (ret == 0) {
    reply->type = db->get_type();
    reply->db_flags = db->db_flags;
  }
  reply->status = ret;
}

// The three ending procedures: the library frees the handle and its cursors
// whatever it answers, so the entry and its cursors' entries go with it.
template <typename Call>
int end_database(int32_t db_id, Call call) {
  int status = 0;
  handle_entry* entry = find_and_touch(db_id, HANDLE_DB, &status);
  if (entry == nullptr) return status;
  status = call(db_of(entry));
  handle_delete(entry);
  return status;
}

// Frees a statistics list node by node.
void free_stats_list(stats_list_element* node) {
  while (node != nullptr) {
    stats_list_element* next = node->next;
    __os_free(node->value.value_val, node->value.value_len);
    __os_free(node, sizeof(*node));
    node = next;
  }
}

// Copies `count` 32-bit counters of `block` into a list, each value in the
// server's own byte order. Answers 0 with *head set, or the allocation's
// error code with *head null and nothing left allocated.
int build_stats_list(Environment* env, const unsigned char* block, int count, stats_list_element** head) {
  *head = nullptr;
  stats_list_element** link = head;
  for (int i = 0; i < count; ++i) {
    void* node = nullptr;
    int ret = __os_malloc(env, sizeof(stats_list_element), nullptr, &node);
    if (ret == 0) {
      std::memset(node, 0, sizeof(stats_list_element));
      *link = static_cast<stats_list_element*>(node);
      void* value = nullptr;
      ret = __os_malloc(env, 4, nullptr, &value);
      if (ret == 0) {
        std::memcpy(value, block + 4 * i, 4);
        (*link)->value.value_val = static_cast<char*>(value);
        (*link)->value.value_len = 4;
        link = &(*link)->next;
        continue;
      }
    }
    free_stats_list(*head);
    *head = nullptr;
    return ret;
  }
  return 0;
}

// Counters in the statistics block of each type code.
int stats_count(int type) {
  switch (type) {
    case KDB_HASH:
      return 17;
    case KDB_QUEUE:
      return 13;
    default:
      return 20;
  }
}

void db_stat_body(int32_t db_id, uint32_t flags, __db_stat_reply* reply, int* free_on_next_call) {
  handle_entry* entry = find_and_touch(db_id, HANDLE_DB, &reply->status);
  if (entry == nullptr) return;
  Database* db = db_of(entry);
  void* block = nullptr;
  int ret = db->stat(&block, nullptr, flags);
  if (ret == 0 && block == nullptr) ret = EINVAL;  // nothing to read from
  if (ret != 0) {
    reply->status = ret;
    return;
  }
  int count = stats_count(db->get_type());
  ret = build_stats_list(db->db_env, static_cast<const unsigned char*>(block), count, &reply->stats);
  __os_free(block, 4 * static_cast<size_t>(count));
  if (ret == 0) *free_on_next_call = 1;
  reply->status = ret;
}

}  // namespace
}  // namespace kestrune

using namespace kestrune;

extern "C" {

__db_create_reply* __db_db_create_1(__db_create_msg* msg) {
  db_create_body(msg->flags, msg->env_id, &g_create_reply);
  return &g_create_reply;
}

__db_open_reply* __db_db_open_1(__db_open_msg* msg) {
  db_open_body(msg->db_id, text_or_absent(msg->file_name), text_or_absent(msg->sub_name), msg->type, msg->flags,
               msg->mode, &g_open_reply);
  return &g_open_reply;
}

__db_close_reply* __db_db_close_1(__db_close_msg* msg) {
  uint32_t flags = msg->flags;
  g_close_reply.status = end_database(msg->db_id, [flags](Database* db) { return db->close(flags); });
  return &g_close_reply;
}

__db_remove_reply* __db_db_remove_1(__db_remove_msg* msg) {
  const char* file = text_or_absent(msg->file_name);
  const char* sub = text_or_absent(msg->sub_name);
  uint32_t flags = msg->flags;
  g_remove_reply.status = end_database(msg->db_id, [&](Database* db) { return db->remove(file, sub, flags); });
  return &g_remove_reply;
}

__db_rename_reply* __db_db_rename_1(__db_rename_msg* msg) {
  const char* file = text_or_absent(msg->file_name);
  const char* sub = text_or_absent(msg->sub_name);
  const char* new_name = text_or_absent(msg->new_name);
  uint32_t flags = msg->flags;
  g_rename_reply.status =
      end_database(msg->db_id, [&](Database* db) { return db->rename(file, sub, new_name, flags); });
  return &g_rename_reply;
}

__db_stat_reply* __db_db_stat_1(__db_stat_msg* msg) {
  release_previous_reply(xdr___db_stat_reply, &g_stat_reply, &g_stat_free_on_next_call);
  g_stat_reply.stats = nullptr;
  db_stat_body(msg->db_id, msg->flags, &g_stat_reply, &g_stat_free_on_next_call);
  return &g_stat_reply;
}

__db_swapped_reply* __db_db_swapped_1(__db_swapped_msg* msg) {
  handle_entry* entry = find_and_touch(msg->db_id, HANDLE_DB, &g_swapped_reply.status);
  if (entry != nullptr) g_swapped_reply.status = db_of(entry)->get_byteswapped();
  return &g_swapped_reply;
}

__db_sync_reply* __db_db_sync_1(__db_sync_msg* msg) {
  handle_entry* entry = find_and_touch(msg->db_id, HANDLE_DB, &g_sync_reply.status);
  if (entry != nullptr) g_sync_reply.status = db_of(entry)->sync(msg->flags);
  return &g_sync_reply;
}

}  // extern "C"
