// Puts the server on the network and serves calls for the rest of the
// process's life.
#ifndef KESTRUNE_SERVER_RUN_SERVICE_H
#define KESTRUNE_SERVER_RUN_SERVICE_H

namespace kestrune {

// Withdraws whatever the port mapper holds for DB_SERVERPROG version
// DB_SERVERVERS, creates the TCP transport, registers dispatch_request and
// serves. Never returns: every way out ends the process with status 1 after
// one of "cannot create tcp service.", "unable to register (DB_SERVERPROG,
// DB_SERVERVERS, tcp)." or "svc_run returned" on standard error.
[[noreturn]] void run_service();

}  // namespace kestrune

#endif
