// Puts the server on the network, serves calls until a termination signal
// and then shuts down cleanly.
#ifndef KESTRUNE_SERVER_RUN_SERVICE_H
#define KESTRUNE_SERVER_RUN_SERVICE_H

namespace kestrune {

// Raises the soft limit of open descriptors to the hard limit, blocks
// SIGTERM and SIGINT (server/shutdown.h), withdraws whatever the port
// mapper holds for DB_SERVERPROG version DB_SERVERVERS and for
// KESTRUNE_ADMIN_PROG version KESTRUNE_ADMIN_VERS, listens on a TCP port
// that the system picks, announces it to the port mapper for both
// (pmap_set, protocol TCP) and serves both programs' calls on the server's
// own transport (transport/rpc_transport.h): the database program's through
// dispatch_request, the administration program's through
// admin_dispatch_request, both the one dispatcher's (server/dispatch.h).
//
// Never returns. On SIGTERM or SIGINT the loop stops after the calls of the
// current turn; the server then writes "PROGNAME:  Shutting down on SIGTERM"
// (or SIGINT) on standard output in verbose mode, withdraws both mappings
// from the port mapper, ends every backup (admin/backup_sessions.h),
// aborts every open transaction, closes every
// environment (server/shutdown.h) and exits with status 0. A second
// SIGTERM or SIGINT during that ends the process at once with status
// 128 + the signal. Every other way out ends the process with status 1
// after one of "cannot create tcp service." (no socket, or the signals
// cannot be watched), "unable to register (DB_SERVERPROG, DB_SERVERVERS,
// tcp)." (the port mapper refused or does not run), "unable to register
// (KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, tcp)." (after the first
// mapping, which it withdraws again) or "svc_run returned"
// (waiting for events failed) on standard error, without a newline.
[[noreturn]] void run_service();

}  // namespace kestrune

#endif
