// kestrune_db that reaches no server says why: the host is unknown, nothing
// is registered with its port mapper, or the registered server refuses the
// connection (a host without a port mapper: cli_no_server_test).
#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace kestrune::test {
namespace {

// One command line that must fail before it reaches a server. The error line has to name command
// right after the tool, while says may sit anywhere in it, so a case can give just a distinctive
// part.
struct Reach {
  const char* label;
  std::vector<std::string> args;
  const char* command;
  const char* says;
};

// This is a free function, so it calls run_program itself: Cli::cli is protected and open to the
// fixture's tests alone. Every case must exit with 1, print nothing on standard output and give
// its reason in one line.
void expect_reports(const std::vector<Reach>& cases) {
  for (const Reach& c : cases) {
    ProgramResult r = run_program(KESTRUNE_DB_CLI, c.args, "", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << c.label;
    expect_one_line_error(r, c.command, c.says, c.label);
    // The specific reason has to stand alone, without a general "No server answers" beside it.
    EXPECT_EQ(r.err.find("No server answers"), std::string::npos) << c.label << ": " << r.err;
  }
}

// A plain TEST, so no fixture starts a server here. The "nothing registered" cases need a port
// mapper that answers on localhost and has no kestrune_db_svc registered; a server left running
// there would make them fail.
TEST(CliReach, AnUnknownHostAndAHostWithNothingRegistered) {
  // Names under .invalid are reserved and never resolve, so these cases don't depend on the
  // network.
  const char* unknown = "KDB_CLIENT_NOSERVER: the host is unknown (its name does not resolve)";
  const char* unregistered = "KDB_CLIENT_NOSERVER: no kestrune_db_svc is registered with the port mapper at that host";
  expect_reports({
      {"unknown host, ping", {"--host", "no-such-host.invalid", "ping"}, "ping", unknown},
      {"unknown host, get", {"--host", "no-such-host.invalid", "--db", "t", "get", "k"}, "get", unknown},
      {"unknown host, server-stat", {"--host", "no-such-host.invalid", "server-stat"}, "server-stat", unknown},
      {"nothing registered, ping", {"ping"}, "ping", unregistered},
      {"nothing registered, put", {"--db", "t", "put", "k", "v"}, "put", unregistered},
      {"nothing registered, backup", {"backup", "b.backup"}, "backup", "no kestrune_db_svc is registered"},
  });
}

// The server was ready, and so registered, before kill_now ends it. The port mapper still lists
// it, which is why the report differs from the one for a host with nothing registered.
TEST_F(Cli, AServerGoneWithoutUnregisteringRefuses) {
  server_->kill_now();
  const char* refused = "KDB_CLIENT_NOSERVER: kestrune_db_svc is registered at that host but refuses connections";
  expect_reports({
      {"ping", {"ping"}, "ping", refused},
      {"get", {"--db", "t", "get", "k"}, "get", refused},
  });
}

// The server's own socket (its default); a --host that cannot resolve shows
// that no port mapper is asked.
const char* kSocket = "/run/kestrune_db_svc/socket";

TEST_F(Cli, EveryCommandReachesTheServerOnItsSocket) {
  const std::vector<std::string> over_socket = {"--socket", kSocket, "--host", "no-such-host.invalid"};
  // Puts the socket options ahead of the command: with({"ping"}) runs --socket PATH --host
  // no-such-host.invalid ping. The vector is taken by value, so the insertion stays local.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), over_socket.begin(), over_socket.end());
    return cli(args);
  };
  ProgramResult r = with({"ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("server at ") + kSocket + " answers\n");
  r = with({"--db", "t", "put", "k", "over the socket"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = cli({"--db", "t", "get", "k"});  // over TCP: the same server
  EXPECT_EQ(r.out, "over the socket\n") << r.err;
  r = with({"server-stat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("connections"), std::string::npos) << r.out;
  r = with({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("default\t", 0), 0u) << r.out;
  const std::string backup = dir_.sub("over-socket.backup");
  r = with({"backup", backup});
  EXPECT_EQ(r.status, 0) << r.err;
  r = cli({"restore", backup, dir_.sub("restored")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The shell keeps the socket of its command line.
  r = run_program(KESTRUNE_DB_CLI, {"--socket", kSocket, "--host", "no-such-host.invalid", "--db", "t", "shell"},
                  "get k\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("over the socket"), std::string::npos) << r.out;
}

// The fixture's server is up and reachable on localhost throughout. A tool that fell back to TCP
// when the socket fails would exit with 0 and break the status check.
TEST_F(Cli, ASocketWithNoServerSaysSo) {
  const std::string missing = dir_.sub("no-server-here");
  const char* says = "KDB_CLIENT_NOSERVER: no kestrune_db_svc listens on that Unix socket";
  expect_reports({
      {"ping", {"--socket", missing, "ping"}, "ping", says},
      {"get", {"--socket", missing, "--db", "t", "get", "k"}, "get", says},
      {"server-stat", {"--socket", missing, "server-stat"}, "server-stat", says},
      {"backup", {"--socket", missing, "backup", dir_.sub("b.backup")}, "backup", "no kestrune_db_svc listens"},
  });
}

}  // namespace
}  // namespace kestrune::test
