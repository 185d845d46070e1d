// Finding the server through a host's port mapper and connecting to it, done
// by this client itself within the call timeout (port_mapper_lookup.h), and
// the RPC runtime's client made on that connection. Every call, the
// administration program's too, then travels on rpc::Connection.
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
// the port mapper of each of the host's addresses in turn, IPv4 first, all
// within timeout (name resolution aside); nullptr when none answers, with
// the reason kept for last_noserver_reason (that of the address that got
// furthest). The caller owns the result; clnt_destroy closes its socket.
// Makes no SIGPIPE hold of its own.
CLIENT* create_runtime_client(const char* host, u_long program, u_long version, timeval timeout);

}  // namespace kestrune

#endif
