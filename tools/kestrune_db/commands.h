// The commands of kestrune_db, run against a server.
#ifndef KESTRUNE_TOOLS_COMMANDS_H
#define KESTRUNE_TOOLS_COMMANDS_H

#include <cstdio>

#include "options.h"

namespace kestrune::tools {

// Runs the parsed command. Results go to out; dump and load use the file
// named by their operand, or out and in. Errors go to err, one line each,
// "kestrune_db: COMMAND: reason". Answers an exit status (options.h);
// progress_enabled says whether dump and load draw their progress on err.
int run_command(const Options& options, std::FILE* in, std::FILE* out, std::FILE* err, bool progress_enabled);

}  // namespace kestrune::tools

#endif
