// The timeout sweep on a server that no call wakes: the loop waits no
// longer than until the first second at which the sweep can end something
// (timeout_sweep_due, and a backup session's idle deadline,
// backup_sweep_due), and the turn that ends then runs the same sweeps a
// call would have run. An abandoned transaction is thus aborted, and its
// snapshot let go, at its deadline, not at whatever call comes next; an
// abandoned backup likewise ends, and its copy's snapshot goes with it.
#ifndef KESTRUNE_SERVER_IDLE_SWEEP_H
#define KESTRUNE_SERVER_IDLE_SWEEP_H

#include <cstdint>

namespace kestrune {

constexpr int64_t kRetiringPollMs = 100;

// The transport's wake_in_ms hook: milliseconds until either sweep is due,
// 0 when one is due now, -1 when no handle can expire and no backup
// session is left. While one can, the answer is at most 1000, so that a
// clock that was set or stepped is seen within a second; while an ended
// backup's copy thread has yet to stop, at most kRetiringPollMs, so that
// the session is freed soon after.
int64_t idle_sweep_wait_ms();

// Runs timeout_sweep when the server's clock has reached timeout_sweep_due;
// otherwise one clock read and nothing else. Called at the end of every
// turn.
void idle_sweep_when_due();

}  // namespace kestrune

#endif
