// kestrune_db replica-add ID ADDRESS and replica-remove ID: a replica set's
// membership, changed on its leader (client/include/kestrune/replica_status.h):
// the leader is --host (or --socket), or found among --host's members when it
// names several.
#ifndef KESTRUNE_TOOLS_REPLICA_CHANGE_COMMAND_H
#define KESTRUNE_TOOLS_REPLICA_CHANGE_COMMAND_H

#include <cstdio>

#include "options.h"

namespace kestrune::tools {

// Starts the change of o.command with o.args and says on out that it
// started and how to see it end. kExitOk once started; kExitUsage for an id
// that is not a number from 1; kExitFailed, with the reason on err, when no
// leader is found or it refuses.
int run_replica_change(const Options& o, std::FILE* out, std::FILE* err);

}  // namespace kestrune::tools

#endif
