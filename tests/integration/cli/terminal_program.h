// Runs a built program of this project on a pseudo-terminal of its own, as
// a user at a terminal would: its standard input, output and error are the
// terminal (unless redirected to a file), keys are typed into it, and what
// the terminal shows is read back.
#ifndef KESTRUNE_TESTS_CLI_TERMINAL_PROGRAM_H
#define KESTRUNE_TESTS_CLI_TERMINAL_PROGRAM_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrune::test {

class TerminalProgram {
 public:
  // Starts path with args on a new terminal; env entries ("NAME=value") are
  // added to the environment; stdout_file non-empty sends standard output
  // there instead of to the terminal.
  TerminalProgram(const std::string& path, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}, const std::string& stdout_file = "");
  // Kills the program (SIGKILL) if it still runs.
  ~TerminalProgram();
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Types bytes at the terminal ("\x03" is Ctrl-C, "\x04" Ctrl-D), once
  // the program's line editor reads it key by key (waits up to 5 s for that).
  void type(const std::string& bytes);
  // Waits until the terminal has shown text (after everything shown up to
  // the last wait that succeeded), or the program ends, or limit passes.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Everything the terminal showed so far.
  const std::string& shown() const { return shown_; }
  // Waits for the end and answers the exit status (128 + signal when
  // killed; after limit it is killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  // Reads what is there within wait; false once the terminal is closed.
  bool read_some(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
  size_t seen_ = 0;
};

// Runs path on a terminal to its end: the status and what it showed.
struct TerminalResult {
  int status = -1;
  std::string shown;
};
TerminalResult run_on_terminal(const std::string& path, const std::vector<std::string>& args,
                               const std::string& stdout_file = "");

}  // namespace kestrune::test

#endif
