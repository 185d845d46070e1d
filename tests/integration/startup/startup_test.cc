// Start-up as a user sees it: real server processes on a test host of their
// own, their exit statuses and exactly what they write.
#include <gtest/gtest.h>
#include <kestrune/store.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "rpc_records.h"
#include "server_process.h"

namespace kestrune::test {
namespace {

// The library reports on the error stream behind the program name (its
// verbose messages included); every line there must carry the prefix.
bool every_line_has_prefix(const std::string& text, const std::string& prefix) {
  // Empty text passes, so callers accept a silent library. A blank line fails for any prefix that
  // is not empty, and a last line without a newline is checked too.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) return false;
  }
  return true;
}

// What a server without TLS, access file or --serve-remote-anonymous says
// of its mode before it is ready.
std::string protected_mode_lines(const std::string& name) {
  return name + ":  Protected mode: serving loopback and the Unix socket only\n" + name +
         ":  --serve-remote-anonymous (serve_remote_anonymous = true) serves other hosts as well\n";
}

// The short form that follows a getopt error. It names only the single-letter options.
const std::string kUsage =
    "usage: kestrune_db_svc [-Vv] [-h home]\n\t[-I idletimeout] [-L logfile] [-t def_timeout] [-T maxtimeout]\n";

TEST(Startup, VersionPrintsTheLibraryVersionAndRunsNothingElse) {
  TempDir dir;
  std::string home = dir.sub("one", true);
  std::string log = dir.sub("server.log");
  // Options act in the order given. -v makes home one announced, -V prints and exits, and the
  // second -h is never reached, so home two must not appear in the output.
  ServerProcess server({"-v", "-L", log, "-h", home, "-V", "-h", dir.sub("two", true)}, "kestrune_db_svc");
  ASSERT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(server.out(), "Added home one in dir " + dir.path() + "\n" +
                              db_version(nullptr, nullptr, nullptr) + "\n");
  EXPECT_EQ(server.err(), "");
  EXPECT_FALSE(std::filesystem::exists(log)) << "no log file after -V";
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "no recovery after -V";
}

TEST(Startup, ASecondServerIsRefusedBeforeItReadsItsOptions) {
  TempDir dir;
  ServerProcess first({"-h", dir.sub("one", true)});
  ASSERT_TRUE(first.wait_ready());
  // Each line would behave differently if its options were read: -V would print the version, -x
  // the usage, and -L could create a file. The same refusal for all shows that the check comes
  // first.
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"-V"}, {"-x"}, {"-L", dir.sub("second.log")}};
  for (const auto& args : command_lines) {
    ServerProcess second(args);
    EXPECT_EQ(second.wait_exit(), 1) << args.size();
    EXPECT_EQ(second.err(), "DB server already running.\n");
    EXPECT_EQ(second.out(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.sub("second.log")));
  EXPECT_TRUE(first.running());
}

TEST(Startup, BadCommandLinesGiveGetoptsWordThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  // In the last case -v is read successfully before -h is found to lack its value, so an error
  // after valid options must end the start as well.
  const Case cases[] = {
      {{"-x"}, "kestrune_db_svc: invalid option -- 'x'\n"},
      {{"-t"}, "kestrune_db_svc: option requires an argument -- 't'\n"},
      {{"-v", "-h"}, "kestrune_db_svc: option requires an argument -- 'h'\n"},
  };
  for (const Case& c : cases) {
    ServerProcess server(c.args, "kestrune_db_svc");
    EXPECT_EQ(server.wait_exit(), 1) << c.diagnostic;
    EXPECT_EQ(server.err(), c.diagnostic + kUsage);
  }
}

TEST(Startup, LogFileHoldsNamePidAndStartTimeAndIsOverwritten) {
  TempDir dir;
  std::string log = dir.sub("server.log");
  // The second start finds the file of the first. regex_match must cover the whole text, so a line
  // appended instead of overwritten would fail.
  for (int start = 0; start < 2; ++start) {
    // argv[0] differs from the fixed name the log file uses.
    ServerProcess server({"-L", log}, "/some/where/else");
    ASSERT_TRUE(server.wait_ready());
    std::string line = read_file(log);
    std::smatch m;
    // The time has the layout of ctime: weekday, month, a day padded with a space below 10, the
    // time and the year.
    ASSERT_TRUE(std::regex_match(
        line, m, std::regex("kestrune_db_svc: ([0-9]+) [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                            "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n")))
        << line;
    // The logged number must be the process the test itself started, so the server may not move to
    // a child process.
    EXPECT_EQ(std::stol(m[1]), server.pid());
  }
}

TEST(Startup, UnwritableLogFileEndsStartUpBeforeRecovery) {
  TempDir dir;
  std::string log = dir.path() + "/missing/server.log";
  std::string home = dir.sub("one", true);
  // The home is given before the bad log file, so it is already accepted when the log fails;
  // recovery must still not have begun.
  ServerProcess server({"-v", "-h", home, "-L", log}, "kestrune_db_svc");
  ASSERT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.err(), "kestrune_db_svc: " + log + ": No such file or directory\n");
  EXPECT_EQ(server.out().find("Running recovery"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(home));
}

TEST(Startup, HomesAreAnnouncedRefusedAndRecoveredNewestFirst) {
  TempDir dir;
  std::string data = dir.sub("data", true);
  std::string backup = dir.sub("backup", true);
  std::string one = dir.sub("data/one", true);
  std::string two = dir.sub("data/two", true);
  // Created so that the refusal of this home can come only from its name, not from a missing
  // directory.
  dir.sub("backup/one", true);
  // The first home is read before -v, so no line announces it, though its recovery is reported
  // later. Its trailing slash is ignored for the name, which is still one, but kept in the path
  // that recovery prints.
  ServerProcess server({"-h", one + "/", "-v", "-h", two, "-h", backup + "/one"}, "kdb");
  ASSERT_TRUE(server.wait_ready());
  EXPECT_EQ(server.out(), "Added home two in dir " + data + "\n" +
                              "Already added home name one, at directory " + data + "\n" +
                              "Running recovery on " + two + "\n" +
                              "Running recovery on " + one + "/\n" + io_threads_line("kdb") +
                              protected_mode_lines("kdb") +
                              "kdb:  Ready to receive requests\n");
  EXPECT_TRUE(every_line_has_prefix(server.err(), "kdb: ")) << server.err();
}

TEST(Startup, QuietWithoutVerboseExceptForARefusedHome) {
  TempDir dir;
  std::string data = dir.sub("data", true);
  // The argument stray belongs to no option and must be passed over without a word.
  ServerProcess quiet({"-h", dir.sub("data/one", true), "stray", "-t", "10"});
  ASSERT_TRUE(quiet.wait_ready());
  EXPECT_EQ(quiet.out(), "");
  EXPECT_EQ(quiet.err(), "");
  // Only one server may run on the host, so this one has to be gone before the next starts.
  quiet.kill_now();

  ServerProcess refused({"-h", data + "/one", "-h", dir.sub("other/one", true)});
  ASSERT_TRUE(refused.wait_ready());
  EXPECT_EQ(refused.out(), "Already added home name one, at directory " + data + "\n");
}

TEST(Startup, FailedRecoveryStopsAtThatHomeAndEndsTheProcess) {
  TempDir dir;
  std::string good = dir.sub("good", true);
  std::string missing = dir.path() + "/missing";
  ServerProcess server({"-v", "-h", good, "-h", missing}, "kdb");
  ASSERT_EQ(server.wait_exit(), 1);
  // Both homes are accepted first and recovery then runs from the newest, so the missing one fails
  // before good is opened.
  EXPECT_EQ(server.out(), "Added home good in dir " + dir.path() + "\n" + "Added home missing in dir " +
                              dir.path() + "\n" + "Running recovery on " + missing + "\n");
  EXPECT_NE(server.err().find("kdb: DBENV->open: "), std::string::npos) << server.err();
  EXPECT_TRUE(every_line_has_prefix(server.err(), "kdb: ")) << server.err();
  EXPECT_TRUE(std::filesystem::is_empty(good)) << "recovery must not reach the older home";
}

TEST(Startup, RecoveryPreparesEachHomeForClients) {
  TempDir dir;
  std::string home = dir.sub("one", true);
  {
    // Leaving the block ends this server, and the second start then meets an environment that
    // already exists.
    ServerProcess server({"-h", home});
    ASSERT_TRUE(server.wait_ready());
  }
  EXPECT_FALSE(std::filesystem::is_empty(home)) << "recovery opens (and so creates) the environment";
  ServerProcess again({"-h", home});
  EXPECT_TRUE(again.wait_ready()) << "a home left by a killed server recovers";
}

// The default timeout is seen where a client asks for none: a transaction
// of an environment created with timeout 0 lives def_timeout seconds idle.
TEST(Startup, DefaultTimeoutIsClampedToTheMaximum) {
  struct Case {
    // Exactly two options with a value each; the failure message below reads the values at
    // positions 1 and 3.
    std::vector<std::string> timeouts;
    bool expires_within_two_seconds;
  };
  const Case cases[] = {
      {{"-t", "5", "-T", "1"}, true},   // clamped to 1, whatever the order
      {{"-T", "1", "-t", "5"}, true},
      {{"-T", "100", "-t", "5"}, false},
      {{"-t", "1", "-t", "5"}, false},  // the last one counts
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args{"-v", "-h", dir.sub("one", true)};
    args.insert(args.end(), c.timeouts.begin(), c.timeouts.end());
    ServerProcess server(args);
    ASSERT_TRUE(server.wait_ready());
    RpcClient client;
    // A timeout of 0 asks for the server's default, the value under test.
    __env_create_msg create{0};
    __env_create_reply created{};
    ASSERT_EQ(client.call(3, xdr___env_create_msg, &create, xdr___env_create_reply, &created), RPC_SUCCESS);
    ASSERT_EQ(created.status, 0);
    // Clients name a home by its last path component, not by its full path. The array is writable
    // because the message field takes a plain char pointer.
    char home[] = "one";
    __env_open_msg open{created.env_id, home, KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN, 0};
    __env_open_reply opened{};
    ASSERT_EQ(client.call(4, xdr___env_open_msg, &open, xdr___env_open_reply, &opened), RPC_SUCCESS);
    ASSERT_EQ(opened.status, 0);
    __txn_begin_msg begin{created.env_id, 0, 0};
    __txn_begin_reply begun{};
    ASSERT_EQ(client.call(7, xdr___txn_begin_msg, &begin, xdr___txn_begin_reply, &begun), RPC_SUCCESS);
    ASSERT_EQ(begun.status, 0);

    // A deadline has passed once the clock's second is beyond it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    __txn_begin_reply again{};
    ASSERT_EQ(client.call(7, xdr___txn_begin_msg, &begin, xdr___txn_begin_reply, &again), RPC_SUCCESS);
    const std::string line = "Timing out txn id " + std::to_string(begun.txn_id) + "\n";
    // An expected line gets up to 5 seconds to arrive. Where none is expected the full wait is
    // always spent, so it is kept to 200 ms.
    EXPECT_EQ(server.wait_for_out(line, std::chrono::milliseconds(c.expires_within_two_seconds ? 5000 : 200)),
              c.expires_within_two_seconds)
        << c.timeouts[1] << " " << c.timeouts[3] << "\n" << server.out();
  }
}

}  // namespace
}  // namespace kestrune::test
