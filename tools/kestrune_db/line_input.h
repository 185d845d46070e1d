// Where `kestrune_db shell` gets its lines: from a terminal with line
// editing, history and completion (libedit), or, when standard input is not
// a terminal, plainly line by line without prompts, so that the shell can
// be scripted.
//
// At the terminal's prompt Ctrl-C drops the line being typed and prompts
// afresh, Ctrl-D on an empty line ends the input, and Tab completes the
// word before the cursor. SIGTERM and SIGHUP at the prompt end the input
// too (ending_signal() says which), so that the terminal's modes and the
// history are put back in order before the program ends.
#ifndef KESTRUNE_TOOLS_LINE_INPUT_H
#define KESTRUNE_TOOLS_LINE_INPUT_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::tools {

class LineInput {
 public:
  // The words that may complete the last word of the line up to the cursor
  // (given), all of which begin with that word.
  using Completer = std::function<std::vector<std::string>(const std::string& before_cursor)>;

  virtual ~LineInput() = default;
  // The next line, without its newline, after showing prompt (when
  // editing). False at the end of the input.
  virtual bool read(const std::string& prompt, std::string* line) = 0;
  // The signal that ended the input at a prompt; 0 when it ended otherwise.
  virtual int ending_signal() const { return 0; }

  // With editing: in, out and err are the terminal's streams; history lives
  // in history_file (when not empty), read at start and written (readable
  // by its owner only) after every line and at the end.
  static std::unique_ptr<LineInput> editing(std::FILE* in, std::FILE* out, std::FILE* err,
                                            const std::string& history_file, Completer complete);
  static std::unique_ptr<LineInput> plain(std::FILE* in);
};

}  // namespace kestrune::tools

#endif
