/*
 * Reads time() afresh on each call unless a test value overrides it.
 */
#include "platform/clock.h"

#include <ctime>

namespace kestrune {
namespace {
bool fixed = false;
int64_t fixed_seconds = 0;
}  // namespace

int64_t clock_now() {
  if (fixed) return fixed_seconds;
  time_t now = time(nullptr);
  // Comparing as time_t recognises failure even where that type is unsigned.
  return now == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(now);
}

void clock_set_for_test(int64_t seconds) {
  fixed = true;
  fixed_seconds = seconds;
}

void clock_use_system() { fixed = false; }

}  // namespace kestrune
