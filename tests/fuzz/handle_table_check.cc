/*
 * Walks the handle table's list once from the head and returns a message for the first broken
 * rule, or null when every check passes. The walk tests links, ids, kinds and objects, and
 * collects the entries as it goes. Parent and owner links wait for a second pass, because they can
 * be judged only once the full set of listed entries is known. Last, the two sweep groups are
 * compared with the entries collected for them.
 */
#include "handle_table_check.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "handles/handle_table.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_FUZZ_ASAN 1
#endif
#if defined(KESTRUNE_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace kestrune::fuzz {
namespace {

// Static, so that the returned message outlives the call; the next fault overwrites it.
char g_fault[160];

const char* fault(const char* what, const handle_entry* e) {
  std::snprintf(g_fault, sizeof g_fault, "%s (entry id %ld kind %u)", what, e != nullptr ? static_cast<long>(e->id) : 0L,
                e != nullptr ? e->kind : 0u);
  return g_fault;
}

// AddressSanitizer poisons freed memory, which shows an entry still pointing at a released object.
// In a build without it the answer is always false, so that check passes.
bool object_released(const void* object) {
#if defined(KESTRUNE_FUZZ_ASAN)
  return __asan_address_is_poisoned(object) != 0;
#else
  (void)object;
  return false;
#endif
}

// The kind an entry's parent must have, 0 when it has none.
uint32_t parent_kind_of(uint32_t kind) {
  switch (kind) {
    case HANDLE_TXN: return HANDLE_TXN;  // a nested transaction's parent
    case HANDLE_DB: return HANDLE_ENV;
    case HANDLE_CURSOR: return HANDLE_DB;
    default: return 0;
  }
}

// The group must hold the same entries in the same order as the list. Testing i against the size
// first also ends the walk of a group that is too long or loops.
const char* check_group(HandleGroup group, const std::vector<const handle_entry*>& expected) {
  size_t i = 0;
  for (handle_entry* e = handle_group_first(group); e != nullptr; e = handle_group_next(e), ++i) {
    if (i >= expected.size() || expected[i] != e) return fault("a sweep group disagrees with the list", e);
  }
  if (i != expected.size()) return fault("a sweep group misses listed entries", nullptr);
  return nullptr;
}

}  // namespace

const char* handle_table_fault() {
  std::unordered_set<const handle_entry*> listed;
  std::unordered_map<const void*, const handle_entry*> objects;
  std::vector<const handle_entry*> environments, timed, order;
  const handle_entry* previous = nullptr;
  int rises = 0;
  for (handle_entry* e = handle_list_head(); e != nullptr; e = e->next) {
    // A repeated entry has to stop the walk here, or the loop would never end.
    if (!listed.insert(e).second) return fault("the list has a cycle", e);
    // prev_link holds the address of the pointer that leads to this entry, so following it must
    // give the entry itself.
    if (e->prev_link == nullptr || *e->prev_link != e) return fault("a broken backward link", e);
    if (previous != nullptr && e->prev_link != &previous->next) return fault("a backward link skips an entry", e);
    // Ids fall from the head on, but for one step up where they wrapped
    // round to the low end of their range.
    if (previous != nullptr && e->id == previous->id) return fault("two listed entries share an id", e);
    // Ids 3, 2, 1, 900, 899 from the head rise once and pass; another rise after 899 would be a
    // fault.
    if (previous != nullptr && e->id > previous->id && ++rises > 1) return fault("ids do not fall along the list", e);
    if (handle_find(e->id) != e) return fault("handle_find misses a listed entry", e);
    if (e->kind < HANDLE_ENV || e->kind > HANDLE_CURSOR) return fault("an entry without a valid kind", e);
    if (e->object == nullptr) return fault("an entry without an object", e);
    if (!objects.emplace(e->object, e).second) return fault("two entries share one object", e);
    if (object_released(e->object)) return fault("an entry's object has been freed", e);
    if (e->kind == HANDLE_ENV) environments.push_back(e);
    if (e->kind == HANDLE_TXN || e->kind == HANDLE_CURSOR) timed.push_back(e);
    order.push_back(e);
    previous = e;
  }
  if (listed.size() != handle_count()) return fault("handle_count disagrees with the list", nullptr);
  for (const handle_entry* e : order) {
    if (e->parent != nullptr) {
      // Membership is tested by address before the parent's kind is read, so a released parent is
      // never dereferenced.
      if (listed.count(e->parent) == 0) return fault("a parent link to a released entry", e);
      if (e->parent->kind != parent_kind_of(e->kind)) return fault("a parent of the wrong kind", e);
    } else if (e->kind == HANDLE_DB || e->kind == HANDLE_CURSOR) {
      return fault("a database or cursor entry without a parent", e);
    }
    if (e->activity_owner != nullptr) {
      if (listed.count(e->activity_owner) == 0) return fault("an activity owner link to a released entry", e);
      if (e->activity_owner->kind != HANDLE_ENV) return fault("an activity owner that is no environment", e);
    }
    if (e->kind == HANDLE_ENV && e->activity_owner != e) return fault("an environment not its own owner", e);
  }
  if (const char* f = check_group(HandleGroup::kEnvironments, environments)) return f;
  // Transactions and cursors share this group, so they were collected into one vector in list
  // order.
  return check_group(HandleGroup::kTimed, timed);
}

}  // namespace kestrune::fuzz
