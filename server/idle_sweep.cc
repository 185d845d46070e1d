#include "server/idle_sweep.h"

#include <time.h>

#include <algorithm>

#include "handles/timeout_sweep.h"
#include "platform/clock.h"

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

}  // namespace

int64_t idle_sweep_wait_ms() {
  const int64_t due = timeout_sweep_due();
  if (due == -1) return -1;
  const int64_t now = clock_now();
  if (now == -1) return kLongestWaitMs;  // the sweep cannot run; try again later
  if (due <= now) return 0;
  if (due - now > 1) return kLongestWaitMs;
  return std::min(kLongestWaitMs, ms_to_next_second());
}

void idle_sweep_when_due() {
  const int64_t due = timeout_sweep_due();
  if (due == -1) return;
  const int64_t now = clock_now();
  if (now != -1 && now >= due) timeout_sweep();
}

}  // namespace kestrune
