// kestrune_db at a terminal: what get shows of bytes that would drive the
// terminal, when dump and load draw their progress there, and the shell's
// keys and history.
#include <signal.h>
#include <sys/stat.h>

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

const char kPrompt[] = "kestrune_db t> ";

// Ctrl-C drops the line and the shell answers on; Tab completes commands
// and options; Ctrl-D ends; the next session recalls the history.
TEST_F(CliTerminal, ShellKeysAndHistory) {
  std::string home = dir_.sub("home", true);
  {
    TerminalProgram shell(KESTRUNE_DB_CLI, {"--db", "t", "shell"}, {"HOME=" + home});
    ASSERT_TRUE(shell.wait_for(kPrompt)) << shell.shown();
    shell.type("put a 1\r");
    ASSERT_TRUE(shell.wait_for(kPrompt)) << shell.shown();
    shell.type("del a half typed");
    shell.type("\x03");
    ASSERT_TRUE(shell.wait_for("^C\r\n" + std::string(kPrompt))) << shell.shown();
    shell.type("get a\r");
    ASSERT_TRUE(shell.wait_for("1\r\n" + std::string(kPrompt))) << "the line typed before Ctrl-C was dropped: "
                                                                   << shell.shown();
    shell.type("pi\t\r");
    EXPECT_TRUE(shell.wait_for("server at localhost answers")) << shell.shown();
    ASSERT_TRUE(shell.wait_for(kPrompt)) << shell.shown();
    shell.type("--no-ov\tput a 2\r");
    EXPECT_TRUE(shell.wait_for("KDB_KEYEXIST")) << "--no-overwrite was completed: " << shell.shown();
    ASSERT_TRUE(shell.wait_for(kPrompt)) << shell.shown();
    shell.type("\x04");
    EXPECT_EQ(shell.wait(), 0) << shell.shown();
  }
  struct stat st{};
  ASSERT_EQ(stat((home + "/.kestrune_db_history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "history is its owner's alone";
  TerminalProgram again(KESTRUNE_DB_CLI, {"--db", "t", "shell"}, {"HOME=" + home});
  ASSERT_TRUE(again.wait_for(kPrompt)) << again.shown();
  again.type("\x1b[A\x1b[A\x1b[A\r");  // the third line back: get a
  EXPECT_TRUE(again.wait_for("1\r\n" + std::string(kPrompt))) << again.shown();
  again.type("quit\r");
  EXPECT_EQ(again.wait(), 0) << again.shown();
}

// SIGTERM or SIGHUP at the prompt ends the shell with 128 + N and keeps its
// history.
TEST_F(CliTerminal, ASignalAtThePromptKeepsTheHistory) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    std::string home = dir_.sub("home" + std::to_string(signal_number), true);
    TerminalProgram shell(KESTRUNE_DB_CLI, {"--db", "t", "shell"}, {"HOME=" + home});
    ASSERT_TRUE(shell.wait_for(kPrompt)) << shell.shown();
    shell.type("stat\r");
    ASSERT_TRUE(shell.wait_for(kPrompt)) << shell.shown();
    kill(shell.pid(), signal_number);
    EXPECT_EQ(shell.wait(), 128 + signal_number) << shell.shown();
    EXPECT_NE(read_file(home + "/.kestrune_db_history").find("stat"), std::string::npos) << signal_number;
  }
}

}  // namespace
}  // namespace kestrune::test
