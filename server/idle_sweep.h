// The timeout sweep on a server that no call wakes: the loop waits no
// longer than until the first second at which the sweep can end something
// (timeout_sweep_due), and the turn that ends then runs the same sweep a
// call would have run. An abandoned transaction is thus aborted, and its
// snapshot let go, at its deadline, not at whatever call comes next.
#ifndef KESTRUNE_SERVER_IDLE_SWEEP_H
#define KESTRUNE_SERVER_IDLE_SWEEP_H

#include <cstdint>

namespace kestrune {

// The transport's wake_in_ms hook: milliseconds until the sweep is due, 0
// when it is due now, -1 when no handle can expire. While one can, the
// answer is at most 1000, so that a clock that was set or stepped is seen
// within a second.
int64_t idle_sweep_wait_ms();

// Runs timeout_sweep when the server's clock has reached timeout_sweep_due;
// otherwise one clock read and nothing else. Called at the end of every
// turn.
void idle_sweep_when_due();

}  // namespace kestrune

#endif
