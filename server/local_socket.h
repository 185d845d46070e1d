// The server's Unix socket: where it is, how it is made, and what start-up
// does when it cannot be.
#ifndef KESTRUNE_SERVER_LOCAL_SOCKET_H
#define KESTRUNE_SERVER_LOCAL_SOCKET_H

#include <string>

#include "transport/rpc_transport.h"

namespace kestrune {

// Where the socket goes when --socket names none. Its directory is made
// (mode 0755) when missing, so that every local user reaches the socket in it.
constexpr const char* kDefaultLocalSocket = "/run/kestrune_db_svc/socket";

// Listens on the Unix socket that local_socket_path names (the default
// when empty; none for "none") on `transport`. Answers the path listened
// on, or "" when there is none. A path given by the operator that cannot be
// listened on ends the process (status 1) with a line saying why; the
// default one that cannot is reported in one line and the server goes on
// without a socket. A socket on which another server answers ends the
// process either way.
std::string open_local_socket(RpcTransport& transport);

}  // namespace kestrune

#endif
