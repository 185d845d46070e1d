// The commands of kestrune_db, run against a server.
#ifndef KESTRUNE_TOOLS_COMMANDS_H
#define KESTRUNE_TOOLS_COMMANDS_H

#include <cstdio>

#include "options.h"
#include "session.h"

namespace kestrune::tools {

// Runs the parsed command over its own connection. Results go to out; dump
// and load use the file named by their operand, or out and in; put reads
// its DATA from in for "-". Errors go to err, one line each,
// "kestrune_db: COMMAND: reason". Answers an exit status (options.h);
// progress_enabled says whether dump and load draw their progress on err.
// The shell command is not run here (shell.h).
int run_command(const Options& options, std::FILE* in, std::FILE* out, std::FILE* err, bool progress_enabled);

// The same over session, which it connects (or keeps, when it is connected
// to options' host and home already) and leaves connected, with no
// database open.
int run_in_session(Session& session, const Options& options, std::FILE* in, std::FILE* out, std::FILE* err,
                   bool progress_enabled);

}  // namespace kestrune::tools

#endif
