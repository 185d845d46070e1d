// kestrune_db replica-status [HOST...]: each named host's view of its
// replica set (client/include/kestrune/replica_status.h), or the view of
// the server at --host (or --socket) when no host is named, as a short
// table.
#ifndef KESTRUNE_TOOLS_REPLICA_STATUS_COMMAND_H
#define KESTRUNE_TOOLS_REPLICA_STATUS_COMMAND_H

#include <kestrune/replica_status.h>

#include <cstdio>
#include <string>

#include "options.h"

namespace kestrune::tools {

// Asks each host of o.args in turn (every other option as for any
// command), or the server o names when there is none, and prints each
// view on out, a blank line between two. A host that cannot be asked gets
// one line on err and the others are still asked. Answers kExitOk when
// every host answered, else kExitFailed.
int run_replica_status(const Options& o, std::FILE* out, std::FILE* err);

// The lines run_replica_status prints for one member's view, asked as
// `name`. Everything the server sent as text is in the escaped form of
// escape.h.
void print_replica_status(const std::string& name, const ReplicaStatusReport& report, std::FILE* out);

}  // namespace kestrune::tools

#endif
