// Clean shutdown: SIGTERM and SIGINT stop a real server on a test host of
// its own. It must leave the port mapper, end what clients left open, keep
// what was committed, drop what was not, and exit 0; a second signal
// during shutdown ends it at once.
#include <gtest/gtest.h>
#include <kestrune/client.h>
#include <signal.h>

#include <string>

#include "server_process.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

Datum datum(std::string& bytes) { return Datum{bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0, 0, 0, 0}; }

int put(Database* db, Transaction* txn, std::string key, std::string value) {
  Datum k = datum(key), v = datum(value);
  return db->put(txn, &k, &v, 0);
}

// The value under key as the server reads it, or the status as text.
std::string get(Database* db, std::string key) {
  Datum k = datum(key), v{};
  const int rc = db->get(nullptr, &k, &v, 0);
  return rc == 0 ? std::string(static_cast<char*>(v.data), v.size) : "status " + std::to_string(rc);
}

// A client session on the server's home "home", database "f".
struct Session {
  Environment* env = nullptr;
  Database* db = nullptr;
  int open() {
    int rc = remote_env_create(&env, "localhost", 0);
    if (rc == 0) rc = env->open("home", kEnvFlags, 0);
    if (rc == 0) rc = db_create(&db, env, 0);
    if (rc == 0) rc = db->open("f", nullptr, KDB_BTREE, KDB_CREATE, 0);
    return rc;
  }
  // Frees the local handles whether or not the server still answers.
  ~Session() {
    if (env != nullptr) (void)env->close(0);
  }
};

class Shutdown : public testing::TestWithParam<int> {
 protected:
  std::string home() { return dir_.sub("home", true); }
  TempDir dir_;
};

TEST_P(Shutdown, LeavesThePortMapperEndsOpenHandlesAndKeepsCommittedData) {
  const int signal_number = GetParam();
  {
    ServerProcess server({"-v", "-h", home()});
    ASSERT_TRUE(server.wait_ready()) << server.err();
    Session session;
    ASSERT_EQ(session.open(), 0);
    ASSERT_EQ(put(session.db, nullptr, "committed", "kept"), 0);
    // Left open by the client: a transaction with a write and a cursor in it.
    Transaction* txn = nullptr;
    ASSERT_EQ(txn_begin(session.env, nullptr, &txn, 0), 0);
    ASSERT_EQ(put(session.db, txn, "uncommitted", "dropped"), 0);
    Cursor* cursor = nullptr;
    ASSERT_EQ(session.db->cursor(txn, &cursor, 0), 0);
    // Dropped when its handle closes; recovery would find one left behind.
    Database* temporary = nullptr;
    ASSERT_EQ(db_create(&temporary, session.env, 0), 0);
    ASSERT_EQ(temporary->open(nullptr, nullptr, KDB_BTREE, KDB_CREATE, 0), 0);

    ASSERT_EQ(kill(server.pid(), signal_number), 0);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    const std::string name = signal_number == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_NE(server.out().find(":  Shutting down on " + name + "\n"), std::string::npos) << server.out();
    EXPECT_EQ(server_port(), 0) << "the port mapper still maps the program";
    (void)txn_abort(txn);  // frees the local handle; the server is gone
  }
  ServerProcess restarted({"-v", "-h", home()});
  ASSERT_TRUE(restarted.wait_ready()) << restarted.err();
  EXPECT_NE(restarted.err().find(" 0 temporary databases removed"), std::string::npos)
      << "an environment was left open: " << restarted.err();
  Session session;
  ASSERT_EQ(session.open(), 0);
  EXPECT_EQ(get(session.db, "committed"), "kept");
  EXPECT_EQ(get(session.db, "uncommitted"), "status " + std::to_string(KDB_NOTFOUND));
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// Two different signals sent while the server is stopped are both pending
// when it goes on: it takes one to start shutting down and the other must
// end it before it does anything more.
TEST(Shutdown, ASecondSignalEndsTheServerAtOnce) {
  TempDir dir;
  ServerProcess server({"-v", "-h", dir.sub("home", true)});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(server.pid(), SIGINT), 0);
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  const auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(*status == 128 + SIGTERM || *status == 128 + SIGINT) << *status;
  EXPECT_EQ(server.out().find("Shutting down"), std::string::npos) << server.out();
}

}  // namespace
}  // namespace kestrune::test
