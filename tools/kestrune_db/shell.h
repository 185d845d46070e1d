// `kestrune_db shell`: the tool's commands, one a line, over one connection
// kept for the session.
//
// A line is a command line without the program name, split by
// shell_words.h: "get k", "--hex put 6b 76", "--db other.db stat". Options
// on a line hold for that line; the session's settings start as the options
// the shell was started with and change with:
//   use DB [SUBDB]   the database of later lines (and its sub-database)
//   set [OPTIONS]    options for later lines ("set --hex", "set --home h");
//                    without options, shows the settings
//   reset            the settings the shell began with
//   help             the shell's commands
//   quit, exit       end the session (so does the end of the input)
// An error prints its one line and the shell goes on. Standard input is the
// shell's own, so load and put read no records or values from it there: they
// take a FILE.
//
// On a terminal the shell prompts and offers line editing, history (kept
// in ~/.kestrune_db_history, written after every line) and Tab completion
// of command words and options; Ctrl-C drops the line being typed, Ctrl-D
// on an empty line ends the session. Otherwise it reads lines without
// prompts, so it can be scripted.
#ifndef KESTRUNE_TOOLS_SHELL_H
#define KESTRUNE_TOOLS_SHELL_H

#include <cstdio>

#include "options.h"

namespace kestrune::tools {

// Runs the session on in until quit or the end of the input. interactive:
// in is a terminal (prompts, editing, history). Answers 0, or, when not
// interactive, 1 if any line failed (so that a script sees it); 128 + N
// when signal N (SIGTERM, SIGHUP) ended it at the prompt.
int run_shell(const Options& start, std::FILE* in, std::FILE* out, std::FILE* err, bool interactive);

}  // namespace kestrune::tools

#endif
