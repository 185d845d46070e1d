// The timeout sweep: after each served call, closes environments idle for
// longer than their idle time and ends transactions and cursors unused for
// longer than their timeout. A remembered earliest deadline lets most
// sweeps end after one clock read; the environments are walked only once
// one of them can have been idle for too long.
#ifndef KESTRUNE_HANDLES_TIMEOUT_SWEEP_H
#define KESTRUNE_HANDLES_TIMEOUT_SWEEP_H

#include <cstdint>

namespace kestrune {

// Runs one sweep. Writes "Timing out env id %ld\n", "Timing out txn id
// %ld\n" and "Timing out cursor %ld\n" to standard output in verbose mode.
void timeout_sweep();

// The earliest deadline recorded by the last sweep, -1 when none (tests).
int64_t timeout_sweep_next();
// Forgets the recorded deadline (tests).
void timeout_sweep_reset();

}  // namespace kestrune

#endif
