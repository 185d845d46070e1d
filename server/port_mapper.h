// The server's entries at the local port mapper.
#ifndef KESTRUNE_SERVER_PORT_MAPPER_H
#define KESTRUNE_SERVER_PORT_MAPPER_H

#include <rpc/rpc.h>

#include <cstdint>
#include <string>

namespace kestrune {

// Announces `port` for program/version over `netid`: "tcp" (IPv4, through
// pmap_set as ever) or "tcp6" (IPv6, through rpcb_set, so that clients at
// an IPv6 address find the server and rpcinfo lists it). True when the
// port mapper took it.
bool register_program(rpcprog_t program, rpcvers_t version, const char* netid, uint16_t port);

// Announces the Unix socket at `path` for program/version over the `local`
// netid (rpcb_set, the path as the universal address), so that rpcinfo
// lists it and local clients of the port mapper find it. True when the port
// mapper took it.
bool register_local_program(rpcprog_t program, rpcvers_t version, const std::string& path);

// Withdraws whatever the port mapper holds for DB_SERVERPROG version
// DB_SERVERVERS and KESTRUNE_ADMIN_PROG version KESTRUNE_ADMIN_VERS, over
// IPv4, IPv6 and the local netid. Results are ignored.
void withdraw_programs();

// True when a port mapper accepts connections on this host (its local
// socket or TCP port 111 on the loopback address), which tells a refused
// registration from a missing port mapper.
bool port_mapper_answers();

}  // namespace kestrune

#endif
