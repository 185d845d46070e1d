// Finding a program's TCP port through one address's port mapper, as this
// client does it itself: every step ends by the caller's deadline, and the
// RPC runtime's own lookup, with its process-wide cache of port mapper
// addresses, is never used.
#ifndef KESTRUNE_CLIENT_PORT_MAPPER_LOOKUP_H
#define KESTRUNE_CLIENT_PORT_MAPPER_LOOKUP_H

#include <stdint.h>
#include <sys/socket.h>

#include "kestrune/client.h"

namespace kestrune {

// The port a universal address names: its last two dot-separated numbers
// after the host's address (h1.h2.h3.h4.p1.p2 for IPv4, an IPv6 address
// then .p1.p2). False, *port unchanged, for text that is not of that form
// or names port 0.
bool port_of_universal_address(const char* address, uint16_t* port);

// Asks the port mapper on TCP port 111 of host (an IPv4 or IPv6 address; its
// own port is ignored) for the TCP port of program/version, by deadline
// (monotonic_ms): over IPv4 PMAP version 2 GETPORT, where the server
// registers with pmap_set; over IPv6 RPCBIND version 4 (or 3) GETADDR for
// netid "tcp6". kNone with *port set when found; kNoPortMapper when nothing
// listens on port 111; kNotRegistered when the port mapper knows no such
// program; kOther for the rest (the deadline passed, a system error, an
// answer that does not decode).
NoServerReason find_port(const sockaddr* host, socklen_t length, uint32_t program, uint32_t version, int64_t deadline,
                         uint16_t* port);

}  // namespace kestrune

#endif
