// Puts the server on the network and serves calls for the rest of the
// process's life.
#ifndef KESTRUNE_SERVER_RUN_SERVICE_H
#define KESTRUNE_SERVER_RUN_SERVICE_H

namespace kestrune {

// Raises the soft limit of open descriptors to the hard limit, withdraws
// whatever the port mapper holds for DB_SERVERPROG version DB_SERVERVERS,
// listens on a TCP port that the system picks, announces it to the port
// mapper (pmap_set, protocol TCP) and serves the program's calls on the
// server's own transport (server/rpc_transport.h), each through
// dispatch_request. Never returns: every way out ends the process with
// status 1 after one of "cannot create tcp service." (no socket),
// "unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp)." (the port mapper
// refused or does not run) or "svc_run returned" (waiting for events
// failed) on standard error, without a newline.
[[noreturn]] void run_service();

}  // namespace kestrune

#endif
