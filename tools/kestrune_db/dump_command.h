// `kestrune_db dump`: every record of a database in the dump format
// (dump_format.h), to standard output or to a FILE.
//
// A FILE that is a regular file (or does not exist yet) is replaced whole or
// not at all (kestrune/replacement_file.h): the dump is written beside it
// and renamed over it once complete, so a dump that fails, meets a full disk
// or is stopped by SIGINT or SIGTERM leaves the old FILE exactly as it was.
// Other kinds of FILE (a pipe, a device) are written in place, as standard
// output is; there a dump cut short lacks its END line, which load refuses.
//
// The records come from the server in rounds of steps sent back to back;
// the rounds start small and double, so a small database costs a few calls
// and a large one is read at full speed.
#ifndef KESTRUNE_TOOLS_DUMP_COMMAND_H
#define KESTRUNE_TOOLS_DUMP_COMMAND_H

#include <cstddef>
#include <cstdio>

#include "options.h"
#include "session.h"

namespace kestrune::tools {

// The most cursor steps a dump sends in one round.
constexpr size_t kMaxStepRound = 256;

// The size of the round after one of last steps that all found a record:
// twice as many, from 2, up to kMaxStepRound. 0 for last gives the first.
size_t next_step_round(size_t last);

// session is connected. kExitOk; kExitFailed after one line on err; 128 +
// the signal after one line when SIGINT or SIGTERM stopped it. Every report
// of a FILE dump that did not complete says that FILE is unchanged.
int run_dump(const Options& o, Session& session, std::FILE* out, std::FILE* err, bool progress_enabled);

}  // namespace kestrune::tools

#endif
