// Connecting a TCP socket without waiting past a deadline: the kernel gives
// up on a host that does not answer only after minutes, far longer than any
// call timeout.
#ifndef KESTRUNE_CLIENT_DEADLINE_CONNECT_H
#define KESTRUNE_CLIENT_DEADLINE_CONNECT_H

#include <stdint.h>
#include <sys/socket.h>

namespace kestrune {

// Milliseconds on the monotonic clock, the clock of every deadline below.
int64_t monotonic_ms();

// A stream socket connected to address (IPv4 or IPv6) by deadline, in
// blocking mode and close-on-exec; the caller owns it. -1 with errno set when
// none could be: ETIMEDOUT once the deadline passed, else connect's error
// (ECONNREFUSED when nothing listens there).
int connect_by(const sockaddr* address, socklen_t length, int64_t deadline);

}  // namespace kestrune

#endif
