// Where `kestrune_db shell` gets its lines: from a terminal with line
// editing and history (libedit), or, when standard input is not a terminal,
// plainly line by line without prompts, so that the shell can be scripted.
#ifndef KESTRUNE_TOOLS_LINE_INPUT_H
#define KESTRUNE_TOOLS_LINE_INPUT_H

#include <cstdio>
#include <memory>
#include <string>

namespace kestrune::tools {

class LineInput {
 public:
  virtual ~LineInput() = default;
  // The next line, without its newline, after showing prompt (when
  // editing). False at the end of the input.
  virtual bool read(const std::string& prompt, std::string* line) = 0;

  // With editing: in, out and err are the terminal's streams; history lives
  // in history_file (when not empty), read at start and written at the end.
  static std::unique_ptr<LineInput> editing(std::FILE* in, std::FILE* out, std::FILE* err,
                                            const std::string& history_file);
  static std::unique_ptr<LineInput> plain(std::FILE* in);
};

}  // namespace kestrune::tools

#endif
