// The database handle procedures: db_create makes a handle in an
// environment; db_open opens a database through it; db_stat, db_swapped
// and db_sync query and flush it; db_close, db_remove and db_rename end it,
// and with it the entries of its cursors.
#include <cerrno>
#include <cstring>

#include "handles/caller_rights.h"
#include "handles/client_quota.h"
#include "procs/bodies.h"
#include "procs/record_common.h"

namespace kestrune {
namespace {

// The three ending procedures: the library frees the handle and its cursors
// whatever it answers, so the entry and its cursors' entries go with it.
// A call the caller has no right to make (the status `allowed` answers for
// the entry, when not 0) changes nothing.
template <typename Call, typename Allowed>
int end_database(int32_t db_id, Call call, Allowed allowed) {
  int status = 0;
  handle_entry* entry = find_and_touch(db_id, HANDLE_DB, &status);
  if (entry == nullptr) return status;
  if ((status = allowed(entry)) != 0) return status;
  status = call(db_object(entry));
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

}  // namespace

void db_create_body(const __db_create_msg& request, ReplyFrame<__db_create_reply>& out) {
  __db_create_reply& reply = out.reply;
  handle_entry* env_entry = find_and_touch(request.env_id, HANDLE_ENV, &reply.status);
  if (env_entry == nullptr) return;
  if ((reply.status = client_quota_admit(HANDLE_DB)) != 0) return;
  handle_entry* entry = handle_new(&reply.status);
  if (entry == nullptr) return;
  Database* db = nullptr;
  int ret = db_create(&db, env_object(env_entry), request.flags);
  if (ret != 0) {
    handle_release(entry);
    reply.status = ret;
    return;
  }
  fill_new_entry(entry, HANDLE_DB, db, env_entry, env_entry);
  reply.db_id = entry->id;
  reply.status = 0;
}

void db_open_body(const __db_open_msg& request, ReplyFrame<__db_open_reply>& out) {
  __db_open_reply& reply = out.reply;
  handle_entry* entry = find_and_touch(request.db_id, HANDLE_DB, &reply.status);
  if (entry == nullptr) return;
  // The rights on the database it opens are recorded on the entry for every
  // later call through it, and its cursors'. Opening needs read; emptying
  // it on the way (KDB_TRUNCATE) write; creating it admin.
  const char* file = text_or_absent(request.file_name);
  const uint32_t rights = caller_rights_on_database(entry->home, file);
  if ((reply.status = caller_require(rights)) != 0) return;
  if ((request.flags & KDB_TRUNCATE) != 0 && (reply.status = caller_require(rights, kRightWrite)) != 0) return;
  uint32_t flags = request.flags;
  const bool may_create = caller_has(rights, kRightAdmin);
  if ((flags & KDB_CREATE) != 0 && !may_create) {
    // Without admin, KDB_CREATE opens only a database that exists: a
    // caller that always asks for it still opens what it may read.
    if ((flags & KDB_EXCL) != 0) {
      reply.status = caller_require(rights, kRightAdmin);
      return;
    }
    flags &= ~KDB_CREATE;
  }
  Database* db = db_object(entry);
  int ret = db->open(file, text_or_absent(request.sub_name), request.type, flags, request.mode);
  // The database is missing and the caller may not create it.
  if (ret == ENOENT && flags != request.flags) ret = caller_require(rights, kRightAdmin);
  if (ret == 0) {
    entry->rights = rights;
    reply.type = db->get_type();
    reply.db_flags = db->db_flags;
  }
  reply.status = ret;
}

void db_close_body(const __db_close_msg& request, ReplyFrame<__db_close_reply>& out) {
  uint32_t flags = request.flags;
  out.reply.status = end_database(
      request.db_id, [flags](Database* db) { return db->close(flags); }, [](const handle_entry*) { return 0; });
}

void db_remove_body(const __db_remove_msg& request, ReplyFrame<__db_remove_reply>& out) {
  const char* file = text_or_absent(request.file_name);
  const char* sub = text_or_absent(request.sub_name);
  uint32_t flags = request.flags;
  // Removing needs admin on the database it names, whatever the handle was
  // opened on.
  out.reply.status = end_database(
      request.db_id, [&](Database* db) { return db->remove(file, sub, flags); },
      [&](const handle_entry* entry) { return caller_require(caller_rights_on_database(entry->home, file)); });
}

void db_rename_body(const __db_rename_msg& request, ReplyFrame<__db_rename_reply>& out) {
  const char* file = text_or_absent(request.file_name);
  const char* sub = text_or_absent(request.sub_name);
  const char* new_name = text_or_absent(request.new_name);
  uint32_t flags = request.flags;
  // Renaming needs admin on the database it names and on the one it names it
  // into: otherwise a rename could replace a database out of the caller's
  // reach.
  out.reply.status = end_database(
      request.db_id, [&](Database* db) { return db->rename(file, sub, new_name, flags); },
      [&](const handle_entry* entry) {
        int status = caller_require(caller_rights_on_database(entry->home, file));
        if (status == 0 && sub == nullptr) status = caller_require(caller_rights_on_database(entry->home, new_name));
        return status;
      });
}

void db_stat_body(const __db_stat_msg& request, ReplyFrame<__db_stat_reply>& out) {
  __db_stat_reply& reply = out.reply;
  handle_entry* entry = find_target(request.db_id, HANDLE_DB, &reply.status);
  if (entry == nullptr) return;
  Database* db = db_object(entry);
  void* block = nullptr;
  int ret = db->stat(&block, nullptr, request.flags);
  if (ret == 0 && block == nullptr) ret = EINVAL;  // nothing to read from
  if (ret != 0) {
    reply.status = ret;
    return;
  }
  int count = stats_count(db->get_type());
  ret = build_stats_list(db->db_env, static_cast<const unsigned char*>(block), count, &reply.stats);
  __os_free(block, 4 * static_cast<size_t>(count));
  if (ret == 0) out.free_on_next_call = 1;
  reply.status = ret;
}

void db_swapped_body(const __db_swapped_msg& request, ReplyFrame<__db_swapped_reply>& out) {
  handle_entry* entry = find_and_touch(request.db_id, HANDLE_DB, &out.reply.status);
  if (entry != nullptr) out.reply.status = db_object(entry)->get_byteswapped();
}

void db_sync_body(const __db_sync_msg& request, ReplyFrame<__db_sync_reply>& out) {
  handle_entry* entry = find_and_touch(request.db_id, HANDLE_DB, &out.reply.status);
  if (entry != nullptr) out.reply.status = db_object(entry)->sync(request.flags);
}

}  // namespace kestrune
