#include "server/idle_sweep.h"

#include <time.h>

#include <algorithm>

#include "handles/timeout_sweep.h"
#include "platform/clock.h"
#include "admin/backup_sessions.h"

namespace kestrune {
namespace {

constexpr int64_t kLongestWaitMs = 1000;

// Milliseconds until the seconds of time() next go up. time() reads the
// coarse real-time clock, so this one is read too: with the precise clock
// the loop could wake a tick before time() turns, find nothing due and
// sleep a whole second more. One more millisecond covers the rounding.
int64_t ms_to_next_second() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return kLongestWaitMs;
  return 1000 - now.tv_nsec / 1'000'000 + 1;
}

// Milliseconds until the second `due` of the server's clock, 0 when it has
// come, -1 for no deadline (due -1); at most kLongestWaitMs.
int64_t wait_ms_until(int64_t due) {
  if (due == -1) return -1;
  const int64_t now = clock_now();
  if (now == -1) return kLongestWaitMs;  // the sweep cannot run; try again later
  if (due <= now) return 0;
  if (due - now > 1) return kLongestWaitMs;
  return std::min(kLongestWaitMs, ms_to_next_second());
}

// The sooner of two waits, -1 standing for none.
int64_t sooner(int64_t a, int64_t b) {
  if (a < 0) return b;
  return b < 0 ? a : std::min(a, b);
}

}  // namespace

int64_t idle_sweep_wait_ms() {
  int64_t wait = sooner(wait_ms_until(timeout_sweep_due()), wait_ms_until(backup_sweep_due()));
  if (backup_retiring_count() != 0) wait = sooner(wait, kRetiringPollMs);
  return wait;
}

void idle_sweep_when_due() {
  const int64_t due = timeout_sweep_due();
  if (due == -1) return;
  const int64_t now = clock_now();
  if (now != -1 && now >= due) timeout_sweep();
}

}  // namespace kestrune
