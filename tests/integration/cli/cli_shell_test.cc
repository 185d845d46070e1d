// kestrune_db shell fed by a pipe, as a script would: the tool's commands
// line by line, settings that persist and options that hold for one line,
// errors that print and let the session go on, and one connection for the
// whole session.
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace kestrune::test {
namespace {

using CliShell = Cli;

TEST_F(CliShell, RunsAScriptAndGoesOnAfterErrors) {
  std::string dump_file = dir_.sub("s.dump");
  std::string script =
      "put a 1\n"
      "put 'two words' \"x \\\"y\\\"\"   # quoted words\n"
      "get a\n"
      "get 'two words'\n"
      "get missing\n"
      "set --hex\n"
      "get 61\n"
      "--literal get a\n"
      "get 61\n"
      "frobnicate\n"
      "get 'unclosed\n"
      "set --literal\n"
      "use other.db\n"
      "put b 2\n"
      "--db s.db get b\n"
      "reset\n"
      "get a\n"
      "dump " + dump_file + "\n"
      "use copy.db\n"
      "load " + dump_file + "\n"
      "load\n"
      "put c -\n"
      "get 'two words'\n"
      "\n"
      "ping\n"
      "quit\n"
      "get a\n";
  ProgramResult r = cli({"--db", "s.db", "shell"}, script);
  EXPECT_EQ(r.status, 1) << "a line failed: " << r.err;
  EXPECT_EQ(r.out,
            "1\n"
            "x \"y\"\n"
            "31\n"
            "1\n"
            "31\n"
            "1\n"
            "x \"y\"\n"
            "server at localhost answers\n");
  std::vector<std::string> want_errors{
      "kestrune_db: get: 'missing': KDB_NOTFOUND",
      "kestrune_db: unknown command 'frobnicate'",
      "kestrune_db: a ' is not closed",
      "kestrune_db: get: 'b': KDB_NOTFOUND",
      "kestrune_db: load: the shell reads its commands from standard input: name a FILE",
      "kestrune_db: put: the shell reads its commands from standard input: name a FILE",
  };
  std::istringstream lines(r.err);
  std::vector<std::string> errors;
  for (std::string line; std::getline(lines, line);) errors.push_back(line);
  ASSERT_EQ(errors.size(), want_errors.size()) << r.err;
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].rfind(want_errors[i], 0), 0u) << "error " << i << ": " << errors[i];
  }
  EXPECT_EQ(cli({"--db", "other.db", "get", "b"}).out, "2\n") << "use named the database of later lines";
  ProgramResult c = cli({"--db", "copy.db", "get", "two words"});
  EXPECT_EQ(c.out, "x \"y\"\n") << "the load went through: " << c.err;
}

TEST_F(CliShell, ASessionWithoutErrorsEndsAtTheEndOfItsInput) {
  ProgramResult r = cli({"shell"}, "use t.db\nput k v\nset\nget k\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "host localhost\nhome default\ndb t.db\nencoding --literal\nv\n");
  EXPECT_EQ(r.err, "");
}

// TCP connections of this test host in a state ("": any), one entry per
// end: local and remote address and port.
std::multiset<std::string> tcp_entries(const std::string& state) {
  std::multiset<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st;
      fields >> slot >> local >> remote >> st;
      // The port mapper's own lookups (port 111) come and go.
      if ((!state.empty() && st != state) || local.ends_with(":006F") || remote.ends_with(":006F")) continue;
      out.insert(local + " " + remote);
    }
  }
  return out;
}

TEST_F(CliShell, KeepsOneConnectionForTheSession) {
  // Connections of the set-up that are still closing count as old ones.
  auto before = tcp_entries("");
  auto shell = start({"--db", "one.db", "shell"});
  ASSERT_TRUE(shell->started());
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += "put k" + std::to_string(i) + " v\nget k" + std::to_string(i) + "\nstat\n";
  ASSERT_TRUE(shell->write_input(lines + "ping\n"));
  ASSERT_TRUE(shell->wait_for_out("server at localhost answers\n")) << shell->err_so_far();
  auto open = tcp_entries("01");    // ESTABLISHED
  auto closed = tcp_entries("06");  // TIME_WAIT: closed lately
  size_t opened = 0, newly_closed = 0;
  for (const std::string& e : open) opened += before.count(e) == 0;
  for (const std::string& e : closed) newly_closed += before.count(e) == 0;
  EXPECT_EQ(opened, 2u) << "both ends of one connection";
  EXPECT_EQ(newly_closed, 0u) << "no connection made and closed per command";
  ProgramResult r = shell->wait();
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace kestrune::test
