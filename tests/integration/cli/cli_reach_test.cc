// kestrune_db that reaches no server says why: the host is unknown, nothing
// is registered with its port mapper, or the registered server refuses the
// connection (a host without a port mapper: cli_no_server_test).
#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace kestrune::test {
namespace {

struct Reach {
  const char* label;
  std::vector<std::string> args;
  const char* command;
  const char* says;
};

void expect_reports(const std::vector<Reach>& cases) {
  for (const Reach& c : cases) {
    ProgramResult r = run_program(KESTRUNE_DB_CLI, c.args, "", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << c.label;
    expect_one_line_error(r, c.command, c.says, c.label);
    EXPECT_EQ(r.err.find("No server answers"), std::string::npos) << c.label << ": " << r.err;
  }
}

TEST(CliReach, AnUnknownHostAndAHostWithNothingRegistered) {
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

TEST_F(Cli, AServerGoneWithoutUnregisteringRefuses) {
  server_->kill_now();
  const char* refused = "KDB_CLIENT_NOSERVER: kestrune_db_svc is registered at that host but refuses connections";
  expect_reports({
      {"ping", {"ping"}, "ping", refused},
      {"get", {"--db", "t", "get", "k"}, "get", refused},
  });
}

}  // namespace
}  // namespace kestrune::test
