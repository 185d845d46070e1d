// Clean shutdown. SIGTERM and SIGINT are not handled inside a signal
// handler: they stay blocked and arrive through a descriptor that the
// service loop watches, so the server stops between two calls, never in
// the middle of one. A second signal while it shuts down ends the process
// at once.
#ifndef KESTRUNE_SERVER_SHUTDOWN_H
#define KESTRUNE_SERVER_SHUTDOWN_H

namespace kestrune {

// Blocks SIGTERM and SIGINT in the calling thread, the service loop's (the
// backup copy threads start later with every signal blocked)
// and answers a descriptor (non-blocking, close-on-exec) that is readable
// while one of them is pending; the caller owns it. -1 when the signal mask
// or the descriptor cannot be set up (errno says why); the mask is then as
// it was.
int open_termination_signals();

// Takes the pending signal from the descriptor open_termination_signals
// made: its number, or 0 when none is pending.
int take_termination_signal(int fd);

// From now on SIGTERM or SIGINT ends the process at once, with _exit status
// 128 + the signal's number and nothing closed; both are unblocked, so one
// that came since the first is acted on before this returns.
void exit_at_next_termination_signal();

// Ends every library handle in the handle table: aborts each open
// transaction that has no parent (its nested ones end with it) and closes
// each environment with its databases and cursors, as env_close_by_id
// does, so that nothing a client left open needs recovery. Entries still
// being made (kind 0) stay.
void close_every_environment();

// The signal's name ("SIGTERM", "SIGINT"), or "signal" for any other.
const char* termination_signal_name(int signal_number);

}  // namespace kestrune

#endif
