// The server's clock: seconds since the epoch, as time() gives them. Tests
// set it to a fixed value or make it fail.
#ifndef KESTRUNE_PLATFORM_CLOCK_H
#define KESTRUNE_PLATFORM_CLOCK_H

#include <cstdint>

namespace kestrune {

// The current time in seconds, or -1 when the clock cannot be read.
int64_t clock_now();

// Test hooks: make clock_now answer `seconds` (-1 makes it fail) until
// clock_use_system is called.
void clock_set_for_test(int64_t seconds);
void clock_use_system();

}  // namespace kestrune

#endif
