// The process entry of kestrune_db_svc: refuses to start beside a running
// server, reads the command line, writes the log file, recovers every home
// and hands over to the RPC service.
#ifndef KESTRUNE_SERVER_STARTUP_H
#define KESTRUNE_SERVER_STARTUP_H

namespace kestrune {

// Never returns: ends the process with status 0 after -V, 1 on every
// failure, and otherwise serves until SIGTERM or SIGINT, then shuts down
// and exits 0 (server/run_service.h).
[[noreturn]] void server_main(int argc, char** argv);

// Writes the usage text to standard error and ends the process with status 1.
[[noreturn]] void print_usage(const char* progname);

}  // namespace kestrune

#endif
