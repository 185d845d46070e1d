// Runs a built program of this project as a user would from a shell: its
// arguments, some bytes on standard input, and what it writes and answers.
#ifndef KESTRUNE_TESTS_CLI_RUN_PROGRAM_H
#define KESTRUNE_TESTS_CLI_RUN_PROGRAM_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::test {

struct ProgramResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it would not start
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// Runs path with args (argv[0] is path), input on standard input. A program
// still running after limit is killed, so that a hang fails the test
// instead of stalling it (status is then 128 + SIGKILL).
ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const std::string& input = "",
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

class TempDir;

// A program started and left running, for tests that feed its standard
// input bit by bit, watch what it writes, or signal it. The destructor
// kills it (SIGKILL) if it still runs.
class RunningProgram {
 public:
  // Starts path with args. Standard input is a pipe that write_input feeds
  // (stdin_file empty), or the file stdin_file.
  RunningProgram(const std::string& path, const std::vector<std::string>& args, const std::string& stdin_file = "");
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // False when the program no longer reads (it has ended).
  bool write_input(const std::string& bytes);
  void close_input();
  void signal(int signal_number);
  // What it wrote to standard output and error so far.
  std::string out_so_far() const;
  std::string err_so_far() const;
  // Waits until standard error holds text, or the program ends, or limit
  // passes; true when the text showed.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for the end (closing standard input first), killing it after
  // limit as run_program does.
  ProgramResult wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  bool wait_for(const std::string& path, const std::string& text, std::chrono::milliseconds limit);

  std::unique_ptr<TempDir> dir_;
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kestrune::test

#endif
