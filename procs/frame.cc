/*
 * Looks up the handles a request names, fills in new entries, and passes result bytes and commit
 * tickets on to the reply. A lookup goes through the serving gate, the handle table and the kind
 * check, and find_target adds the rights check. The single ticket slot is shared by the
 * procedures: publishing overwrites it, taking empties it.
 */
#include "procs/frame.h"

#include <cstring>

#include <kestrune/internal/commit_groups.h>

#include "handles/caller_rights.h"
#include "handles/client_quota.h"
#include "procs/serving_gate.h"

namespace kestrune {
namespace {
ReplyTicket g_reply_ticket;
}  // namespace

uint64_t take_commit_ticket() { return kdb_commit_group_joined(); }

void publish_reply_ticket(const ReplyTicket& ticket) { g_reply_ticket = ticket; }

ReplyTicket take_reply_ticket() {
  const ReplyTicket ticket = g_reply_ticket;
  g_reply_ticket = ReplyTicket{};
  return ticket;
}

void fill_new_entry(handle_entry* entry, uint32_t kind, void* object, handle_entry* parent,
                    handle_entry* activity_owner) {
  entry->kind = kind;
  entry->object = object;
  entry->parent = parent;
  entry->activity_owner = activity_owner;
  entry->home = activity_owner != nullptr && activity_owner != entry ? activity_owner->home : 0;
  if (kind == HANDLE_TXN || kind == HANDLE_CURSOR) {
    // A nested transaction takes its parent's rights even where the activity owner's differ.
    const handle_entry* from = parent != nullptr ? parent : activity_owner;
    entry->rights = from != nullptr ? from->rights : 0;
  }
  client_quota_charge(entry);
}

handle_entry* find_and_touch(int32_t id, uint32_t kind, int* status) {
  // Tested before the lookup, so a refused call leaves the entry untouched.
  if ((*status = serving_refusal()) != 0) return nullptr;
  handle_entry* entry = handle_find(id);
  if (entry == nullptr) {
    *status = ERR_UNKNOWN_ID;
    return nullptr;
  }
  handle_touch(entry);
  if (entry->kind != kind) {
    *status = ERR_UNKNOWN_ID;
    return nullptr;
  }
  return entry;
}

handle_entry* find_target(int32_t id, uint32_t kind, int* status) {
  handle_entry* entry = find_and_touch(id, kind, status);
  if (entry == nullptr) return nullptr;
  if ((*status = caller_require(entry->rights)) != 0) return nullptr;
  return entry;
}

int place_result(Environment* env, const Datum& result, const char* request_bytes, ReplyBytes field) {
  // Request bytes are copied because the reply frees its field at the next call and must own it.
  if (result.data != request_bytes) {
    *field.val = static_cast<char*>(result.data);
    *field.len = result.size;
    return 0;
  }
  void* copy = nullptr;
  // An empty result needs no allocation: the field becomes null with length 0.
  if (result.size != 0) {
    int ret = __os_malloc(env, result.size, nullptr, &copy);
    if (ret != 0) {
      clear_bytes(field);
      return ret;
    }
    std::memcpy(copy, result.data, result.size);
  }
  *field.val = static_cast<char*>(copy);
  *field.len = result.size;
  return 0;
}

}  // namespace kestrune
