// Writes refused for a conflict. The server never waits: a write that meets
// another live transaction's write answers KDB_LOCK_DEADLOCK at once, and
// the writer is to abort and try again. These helpers do that a bounded
// number of times, waiting longer after each refusal (20 ms, doubling up to
// 2 s, with jitter so that two clients do not meet again in step): about
// 20 s in all before the conflict is reported.
#ifndef KESTRUNE_TOOLS_CONFLICT_RETRY_H
#define KESTRUNE_TOOLS_CONFLICT_RETRY_H

#include <functional>

namespace kestrune::tools {

constexpr int kConflictAttempts = 16;

// Runs attempt until it answers anything but KDB_LOCK_DEADLOCK, at most
// kConflictAttempts times, and answers its last status. attempt must leave
// nothing behind when it answers KDB_LOCK_DEADLOCK (a transaction it began
// is aborted). Stops waiting, answering KDB_LOCK_DEADLOCK, once interrupted()
// (interrupt.h) reports a signal.
int retry_on_conflict(const std::function<int()>& attempt);

}  // namespace kestrune::tools

#endif
