// kestrune_db pointed at a host where nothing answers, not even a port
// mapper: a quick one-line report that says so, and exit status 1, never a
// hang.
#include <gtest/gtest.h>

#include "run_program.h"

namespace kestrune::test {
namespace {

TEST(CliWithoutServer, EveryCommandReportsNoServer) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {"ping", {"ping"},
       "kestrune_db: ping: localhost: KDB_CLIENT_NOSERVER: no port mapper answers at that host (rpcbind may not "
       "be running there)\n"},
      {"get", {"--db", "t", "get", "k"},
       "kestrune_db: get: cannot reach home 'default' at localhost: KDB_CLIENT_NOSERVER: no port mapper answers "
       "at that host (rpcbind may not be running there)\n"},
      {"load", {"--host", "127.0.0.1", "--db", "t", "load"},
       "kestrune_db: load: cannot reach home 'default' at 127.0.0.1: KDB_CLIENT_NOSERVER: no port mapper "
       "answers at that host (rpcbind may not be running there)\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = run_program(KESTRUNE_DB_CLI, c.args, "", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, c.line) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_LT(r.took, std::chrono::seconds(5)) << c.label << ": a refused connection answers at once";
  }
}

}  // namespace
}  // namespace kestrune::test
