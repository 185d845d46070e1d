// Runs a built program of this project as a user would from a shell: its
// arguments, some bytes on standard input, and what it writes and answers.
#ifndef KESTRUNE_TESTS_CLI_RUN_PROGRAM_H
#define KESTRUNE_TESTS_CLI_RUN_PROGRAM_H

#include <chrono>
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

}  // namespace kestrune::test

#endif
