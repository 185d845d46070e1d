// The words of one line of `kestrune_db shell`, split as a simple shell
// does:
//   - blanks (spaces, tabs) separate words;
//   - '...' keeps everything inside as it is;
//   - "..." keeps everything inside except that \" and \\ stand for " and \;
//   - outside quotes a backslash takes the next character as it is;
//   - quoted parts and plain parts next to each other form one word, and
//     '' or "" make an empty word;
//   - a # at the start of a word begins a comment to the end of the line.
// Nothing else is special: no variables, globs or redirections.
#ifndef KESTRUNE_TOOLS_SHELL_WORDS_H
#define KESTRUNE_TOOLS_SHELL_WORDS_H

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

// The words of line in *words. False with *error for an unterminated quote
// or a backslash at the end of the line.
bool split_words(std::string_view line, std::vector<std::string>* words, std::string* error);

}  // namespace kestrune::tools

#endif
