// What tab completes in `kestrune_db shell`: the command word of a line
// (the tool's commands and the shell's own) and option names, from the
// tables the parser itself uses (options.h).
#ifndef KESTRUNE_TOOLS_SHELL_COMPLETION_H
#define KESTRUNE_TOOLS_SHELL_COMPLETION_H

#include <string>
#include <vector>

namespace kestrune::tools {

// The shell's own command words, besides the tool's commands.
extern const char* const kShellCommandWords[6];

// The words that may stand where the last word of before_cursor (the line
// up to the cursor) is being typed and that begin with it, sorted: option
// names for a word that begins with '-', command words for the first word
// that is neither an option nor an option's argument, else none.
std::vector<std::string> completions_of(const std::string& before_cursor);

}  // namespace kestrune::tools

#endif
