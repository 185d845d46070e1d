// The timeout sweep: after each served call, and when no call comes at the
// moment something can expire (timeout_sweep_due), closes environments idle for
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

// The first second of the server's clock (platform/clock.h) at which a
// sweep can end something, judged from the deadlines recorded by the last
// sweep and the table's idle floor (handle_idle_floor); -1 when no handle
// can expire. A sweep run at that second or later may still find nothing
// (a recorded deadline whose entry was used since): it then records the
// true deadlines, and the answer moves on. Costs no walk of the table.
int64_t timeout_sweep_due();

// The earliest deadline recorded by the last sweep, -1 when none (tests).
int64_t timeout_sweep_next();
// Forgets the recorded deadline (tests).
void timeout_sweep_reset();

}  // namespace kestrune

#endif
