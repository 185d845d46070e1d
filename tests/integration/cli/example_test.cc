// The example program, built as users build it, run both ways: on the
// embedded library in a directory, and on a server in a home it serves.
// Either way the record must really be where the program put it.
#include <kestrune/store.h>

#include <gtest/gtest.h>

#include "run_program.h"
#include "server_process.h"

namespace kestrune::test {
namespace {

TEST(Example, EmbeddedStoresTheRecordInTheDirectory) {
  TempDir dir;
  std::string home = dir.sub("home", true);
  ProgramResult r = run_program(KESTRUNE_EXAMPLE, {"--embedded", home});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello, world\n");
  EXPECT_EQ(r.err, "");

  // Read it back with the library directly.
  Environment* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  ASSERT_EQ(env->open(home.c_str(), KDB_CREATE | KDB_INIT_MPOOL | KDB_INIT_TXN, 0), 0);
  Database* db = nullptr;
  ASSERT_EQ(db_create(&db, env, 0), 0);
  ASSERT_EQ(db->open("example.db", nullptr, KDB_UNKNOWN, KDB_RDONLY, 0), 0);
  char key_bytes[] = "greeting";
  Datum key{key_bytes, 8, 0, 0, 0, 0, 0}, data{};
  ASSERT_EQ(db->get(nullptr, &key, &data, 0), 0);
  EXPECT_EQ(std::string(static_cast<char*>(data.data), data.size), "hello, world");
  EXPECT_EQ(db->close(0), 0);
  EXPECT_EQ(env->close(0), 0);
}

TEST(Example, ServerStoresTheRecordInItsHome) {
  TempDir dir;
  ServerProcess server({"-h", dir.sub("shop", true)});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  ProgramResult r = run_program(KESTRUNE_EXAMPLE, {"--server", "localhost", "shop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello, world\n");
  EXPECT_EQ(r.err, "");

  ProgramResult got = run_program(KESTRUNE_DB_CLI, {"--home", "shop", "--db", "example.db", "get", "greeting"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "hello, world\n") << "another client finds it on the server";
}

TEST(Example, FailuresAreReportedWithTheirText) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {"no arguments", {}, 2, "usage: put_get --embedded HOME_DIR | --server HOST HOME_NAME\n"},
      {"a home the server does not serve", {"--server", "localhost", "nowhere"}, 1,
       "put_get: KDB_SERVER_UNKNOWN_HOME: The server serves no home of that name\n"},
  };
  TempDir dir;
  ServerProcess server({"-h", dir.sub("shop", true)});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  for (const Case& c : cases) {
    ProgramResult r = run_program(KESTRUNE_EXAMPLE, c.args);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
  }
}

}  // namespace
}  // namespace kestrune::test
