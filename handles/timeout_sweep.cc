#include "handles/timeout_sweep.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "handles/handle_figures.h"
#include "handles/handle_objects.h"
#include "handles/handle_table.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/settings.h"

namespace kestrune {
namespace {

// The earliest deadline of the transactions and cursors that the last full
// sweep left running, or -1 when it left none. Deadlines are 64-bit sums,
// so no setting can make one wrap into the past.
int64_t next_sweep = -1;

// The entry that the walk goes on with after `current` was ended: the
// successor read before, when it is still live and of the group; otherwise
// the walk starts again at the group's head.
handle_entry* resume_after(HandleGroup group, bool had_successor, int32_t successor_id) {
  if (had_successor) {
    handle_entry* successor = handle_find(successor_id);
    if (successor != nullptr) {
      bool environment = successor->kind == HANDLE_ENV;
      if (environment == (group == HandleGroup::kEnvironments)) return successor;
    }
  }
  return had_successor ? handle_group_first(group) : nullptr;
}

// Closes every environment idle for longer than its idle time. Closing one
// deletes its databases and cursors, never another environment, so the walk
// goes on from the successor it read before the close. While the clock is
// not past the table's idle floor no environment can be closed, and the
// walk, which would cost every call as much as there are environments, is
// skipped; otherwise it records the earliest deadline of those that stay as
// the new floor.
void environment_pass(int64_t now) {
  if (now <= handle_idle_floor()) return;
  handle_idle_floor_restart();
  int64_t earliest_left = std::numeric_limits<int64_t>::max();
  handle_entry* entry = handle_group_first(HandleGroup::kEnvironments);
  while (entry != nullptr) {
    handle_entry* successor = handle_group_next(entry);
    int64_t idle_until = handle_idle_deadline(entry);
    if (idle_until >= now) {
      if (idle_until < earliest_left) earliest_left = idle_until;
      entry = successor;
      continue;
    }
    int32_t successor_id = successor != nullptr ? successor->id : 0;
    if (__dbsrv_verbose) std::printf("Timing out env id %ld\n", static_cast<long>(entry->id));
    (void)env_close_by_id(entry->id, 0);
    entry = resume_after(HandleGroup::kEnvironments, successor != nullptr, successor_id);
  }
  handle_idle_floor_lower(earliest_left);
}

void note_deadline(int64_t deadline) {
  if (next_sweep == -1 || (next_sweep > 0 && deadline < next_sweep)) next_sweep = deadline;
}

// Aborts every transaction and closes every cursor unused for longer than
// its timeout, and records the earliest deadline of those that stay.
void timed_pass(int64_t now) {
  handle_entry* entry = handle_group_first(HandleGroup::kTimed);
  while (entry != nullptr) {
    handle_entry* successor = handle_group_next(entry);
    int64_t deadline = entry->last_active + static_cast<int64_t>(entry->timeout);
    if (deadline >= now) {
      note_deadline(deadline);
      entry = successor;
      continue;
    }
    int32_t successor_id = successor != nullptr ? successor->id : 0;
    if (entry->kind == HANDLE_TXN) {
      if (__dbsrv_verbose) std::printf("Timing out txn id %ld\n", static_cast<long>(entry->id));
      // Nested transactions end with their parent; their entries go with it.
      (void)library_txn_abort(txn_object(entry));
      ++handle_figures().txn_expired;
      handle_delete(entry);
    } else {
      if (__dbsrv_verbose) std::printf("Timing out cursor %ld\n", static_cast<long>(entry->id));
      (void)library_cursor_close(cursor_object(entry));
      handle_release(entry);
    }
    entry = resume_after(HandleGroup::kTimed, successor != nullptr, successor_id);
  }
}

}  // namespace

void timeout_sweep() {
  int64_t now = clock_now();
  if (now == -1) return;
  if (next_sweep > 0 && now < next_sweep) return;
  next_sweep = -1;
  environment_pass(now);
  timed_pass(now);
}

int64_t timeout_sweep_due() {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  // An entry expires once the clock is past its deadline, not at it.
  const int64_t timed = next_sweep == -1 ? kNever : next_sweep + 1;
  const int64_t idle_floor = handle_idle_floor();
  const int64_t idle = idle_floor == kNever ? kNever : idle_floor + 1;
  const int64_t first = std::min(timed, idle);
  if (first == kNever) return -1;
  // Before a recorded deadline the sweep stops at once, the environments'
  // pass included.
  return next_sweep > 0 ? std::max(next_sweep, first) : first;
}

int64_t timeout_sweep_next() { return next_sweep; }

void timeout_sweep_reset() { next_sweep = -1; }

}  // namespace kestrune
