// kestrune_db at a terminal: what get shows of bytes that would drive the
// terminal, when dump and load draw their progress there, and the shell's
// keys and history.
#include <fstream>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "terminal_program.h"

namespace kestrune::test {
namespace {

using CliTerminal = Cli;

// A value that sets a terminal's title and turns its text red.
const std::string kHostile = "\x1b]0;owned\x07\x1b[31mred";

TEST_F(CliTerminal, GetShowsStoredBytesEscapedOnATerminalOnly) {
  ASSERT_EQ(cli({"--db", "t", "--hex", "put", "6b", hex(kHostile)}).status, 0);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool terminal;
    std::string shows;
  } cases[] = {
      {"terminal", {"--db", "t", "get", "k"}, true, "\\x1b]0;owned\\x07\\x1b[31mred\r\n"},
      {"terminal, --escaped", {"--db", "t", "--escaped", "get", "k"}, true, "\\x1b]0;owned\\x07\\x1b[31mred\r\n"},
      {"terminal, --hex", {"--db", "t", "--hex", "get", "6b"}, true, hex(kHostile) + "\r\n"},
      {"terminal, --raw", {"--db", "t", "--raw", "get", "k"}, true, kHostile},
      {"pipe", {"--db", "t", "get", "k"}, false, kHostile + "\n"},
      {"pipe, --raw", {"--db", "t", "--raw", "get", "k"}, false, kHostile},
  };
  for (const Case& c : cases) {
    if (c.terminal) {
      TerminalResult r = run_on_terminal(KESTRUNE_DB_CLI, c.args);
      EXPECT_EQ(r.status, 0) << c.label << ": " << r.shown;
      EXPECT_EQ(r.shown, c.shows) << c.label;
    } else {
      ProgramResult r = cli(c.args);
      EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
      EXPECT_EQ(r.out, c.shows) << c.label;
    }
  }
}

// With standard output and error on one terminal, the bar shows whenever
// the records go to or come from a file, and never among records written
// to that terminal.
TEST_F(CliTerminal, ProgressShowsOnTheTerminalUnlessTheRecordsGoThere) {
  std::string source = dir_.sub("source.dump"), copy = dir_.sub("copy.dump"), out = dir_.sub("out.dump");
  {
    std::ofstream(source) << numbered_dump(3000);
  }
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string stdout_file;
    const char* bar;  // null: no bar
  } cases[] = {
      {"load FILE", {"--db", "t", "load", source}, "", "load: 3000 records ["},
      {"dump FILE", {"--db", "t", "dump", copy}, "", "dump: 3000 records [##############################] 100%"},
      {"dump to the terminal", {"--db", "t", "dump"}, "", nullptr},
      {"dump to a file on standard output", {"--db", "t", "dump"}, out, "dump: 3000 records ["},
  };
  for (const Case& c : cases) {
    TerminalResult r = run_on_terminal(KESTRUNE_DB_CLI, c.args, c.stdout_file);
    EXPECT_EQ(r.status, 0) << c.label << ": " << r.shown;
    if (c.bar != nullptr) {
      EXPECT_NE(r.shown.find(c.bar), std::string::npos) << c.label << ": " << r.shown;
    } else {
      EXPECT_EQ(r.shown.find("dump:"), std::string::npos) << c.label;
      EXPECT_NE(r.shown.find("key102999\tvalue2999\r\nEND\r\n"), std::string::npos) << c.label;
    }
  }
  EXPECT_EQ(record_lines(read_file(copy)).size(), 3000u);
}

}  // namespace
}  // namespace kestrune::test
