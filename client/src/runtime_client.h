// What the client's three users of the RPC runtime's own client share: the
// main connection (which only lets the runtime find and connect to the
// server), and the administration calls (figures, backups), which make
// their calls through the runtime.
#ifndef KESTRUNE_CLIENT_RUNTIME_CLIENT_H
#define KESTRUNE_CLIENT_RUNTIME_CLIENT_H

#include <rpc/rpc.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include "kestrune/client.h"

namespace kestrune {

// Holds SIGPIPE off while it lives, so that a peer (server or port mapper)
// that goes away while the runtime writes to it shows as a failed call
// instead of killing the process. A SIGPIPE raised meanwhile is consumed;
// one already pending when the hold began is left for the program.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHold() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec now{};
        sigtimedwait(&pipe_, nullptr, &now);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

timeval timeval_of_ms(uint32_t ms);

// Keeps reason for last_noserver_reason (client.h), for this thread.
void note_noserver(NoServerReason reason);

// A runtime client over TCP to program/version at host (a name, or an IPv4
// or IPv6 literal, the latter bare or bracketed: ::1, [::1]), found through
// the host's port mapper within timeout; nullptr when none answers, with the
// runtime's reason kept for last_noserver_reason. The caller owns the
// result (clnt_destroy). Makes no SIGPIPE hold of its own.
CLIENT* create_runtime_client(const char* host, u_long program, u_long version, timeval timeout);

// The client's status for a runtime call's outcome: 0 for RPC_SUCCESS,
// KDB_CLIENT_UNSUPPORTED when the server lacks the program, version or
// procedure, KDB_CLIENT_PROTOCOL when either side could not code a message
// or the server failed it, KDB_CLIENT_TIMEDOUT, else
// KDB_CLIENT_DISCONNECTED.
int status_of_runtime_call(clnt_stat stat);

}  // namespace kestrune

#endif
