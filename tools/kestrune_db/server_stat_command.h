// kestrune_db server-stat: the server-wide figures of the server at --host
// (client/include/kestrune/server_stats.h), one "name<TAB>value" line each.
#ifndef KESTRUNE_TOOLS_SERVER_STAT_COMMAND_H
#define KESTRUNE_TOOLS_SERVER_STAT_COMMAND_H

#include <kestrune/server_stats.h>

#include <cstdio>

#include "options.h"

namespace kestrune::tools {

// Asks the server at o.host and prints its figures on out. Answers kExitOk,
// or kExitFailed after one line on err when the figures cannot be read or
// written. With o.watch_seconds, prints a header and then, every that many
// seconds, calls/s, commits/s, open connections and live handles: redrawn
// in place when out is a terminal, one line per interval otherwise; it runs
// until SIGINT or SIGTERM and then answers 128 + the signal (130 for
// Ctrl-C), or kExitFailed when a reading fails.
int run_server_stat(const Options& o, std::FILE* out, std::FILE* err);

// The lines run_server_stat prints. Everything the server sent as text
// (names, directories) is in the escaped form of escape.h.
void print_server_stats(const ServerStats& stats, std::FILE* out);

}  // namespace kestrune::tools

#endif
