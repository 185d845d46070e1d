// What the tests of kestrune_db against a real server share: a server on
// one home named "default" (the tool's default), ways to run the tool, and
// checks of its reports.
#ifndef KESTRUNE_TESTS_CLI_CLI_FIXTURE_H
#define KESTRUNE_TESTS_CLI_CLI_FIXTURE_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "server_process.h"

namespace kestrune::test {

class Cli : public testing::Test {
 protected:
  void SetUp() override { start_server(); }

  void start_server() {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-h", dir_.sub("default", true)});
    ASSERT_TRUE(server_->wait_ready()) << server_->err();
  }

  static ProgramResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    return run_program(KESTRUNE_DB_CLI, args, input);
  }

  static std::unique_ptr<RunningProgram> start(const std::vector<std::string>& args,
                                               const std::string& stdin_file = "") {
    return std::make_unique<RunningProgram>(KESTRUNE_DB_CLI, args, stdin_file);
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An error report is one line naming the tool and the command, with no raw
// control byte in it.
inline void expect_one_line_error(const ProgramResult& r, const std::string& command, const std::string& says,
                                  const std::string& label) {
  EXPECT_EQ(r.err.rfind("kestrune_db: " + command + ": ", 0), 0u) << label << ": " << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << ": " << r.err;
  EXPECT_NE(r.err.find(says), std::string::npos) << label << ": " << r.err;
  EXPECT_EQ(r.out, "") << label;
  for (size_t i = 0; i + 1 < r.err.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(r.err[i]);
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << label << ": raw byte " << int(c) << " in " << r.err;
  }
}

// A btree dump of count records "key<100000 + i>" -> "value<i>", with its
// END line unless cut.
inline std::string numbered_dump(int count, bool cut = false) {
  std::string dump = "kestrune-dump 1\ntype=btree\ndbflags=0x0\nDATA\n";
  for (int i = 0; i < count; ++i) dump += "key" + std::to_string(100000 + i) + "\tvalue" + std::to_string(i) + "\n";
  if (!cut) dump += "END\n";
  return dump;
}

// The record lines of a dump (between DATA and END).
inline std::vector<std::string> record_lines(const std::string& dump) {
  std::vector<std::string> lines;
  size_t at = dump.find("\nDATA\n");
  if (at == std::string::npos) return lines;
  at += 6;
  for (size_t end; (end = dump.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = dump.substr(at, end - at);
    if (line == "END") break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace kestrune::test

#endif
