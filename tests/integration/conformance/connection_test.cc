// What only a remote handle meets: no server, a server that dies or stalls,
// a procedure the server does not offer, a home it does not serve. Every
// case answers a code and leaves the process standing.
#include <kestrune/rpc_calls.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "backends.h"

namespace kestrune::conformance {
namespace {

using std::chrono::steady_clock;

// A server of this test's own, on one home.
class OwnServer : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::ServerProcess>(std::vector<std::string>{"-h", dir_.sub("home", true)});
    // A failed assertion in SetUp makes googletest skip the test body, so no case runs against a
    // server that never became ready.
    ASSERT_TRUE(server_->wait_ready()) << server_->err();
  }
  // An open environment and a database with one record.
  void open_all() {
    // The environment has to be open before the database is created on it. The put at the end also
    // proves the connection works before a case goes on to break it.
    ASSERT_EQ(remote_env_create(&env_, "localhost", 0), 0);
    ASSERT_EQ(env_->open("home", kEnvFlags, 0), 0);
    ASSERT_EQ(db_create(&db_, env_, 0), 0);
    ASSERT_EQ(db_->open("f", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
    ASSERT_EQ(put(db_, nullptr, "k", "v"), 0);
  }

  // Declared before server_ and so destroyed after it: the directory outlives the ServerProcess
  // object whose home lies inside it.
  test::TempDir dir_;
  std::unique_ptr<test::ServerProcess> server_;
  // No TearDown releases these two. Each case that calls open_all() closes db_ and then env_
  // itself.
  Environment* env_ = nullptr;
  Database* db_ = nullptr;
};

// Rests on nothing serving at localhost, so it cannot run beside an OwnServer case, which reaches
// its server under the same name.
TEST(NoServer, CreatingAnEnvironmentAnswersNoServer) {
  // A non-null junk value, never dereferenced: only then does the null check below prove that a
  // failed create writes the out pointer.
  Environment* env = reinterpret_cast<Environment*>(0x1);
  EXPECT_EQ(remote_env_create(&env, "localhost", 0), KDB_CLIENT_NOSERVER);
  EXPECT_EQ(env, nullptr);
  int rc = 0;
  EXPECT_EQ(rpc::Connection::open("localhost", 1000, &rc), nullptr);
  EXPECT_EQ(rc, KDB_CLIENT_NOSERVER);
}

TEST(NoServer, LocalRefusals) {
  Environment* env = nullptr;
  // With no server up, EINVAL instead of KDB_CLIENT_NOSERVER shows that arguments are judged
  // before a connection is tried.
  EXPECT_EQ(remote_env_create(&env, "localhost", 1), EINVAL) << "flags must be 0";
  EXPECT_EQ(remote_env_create(nullptr, "localhost", 0), EINVAL);
  Environment* embedded = nullptr;
  ASSERT_EQ(db_env_create(&embedded, 0), 0);
  EXPECT_FALSE(remote_env_is_remote(embedded));
  EXPECT_EQ(remote_env_set_timeout(embedded, 100), EINVAL);
  EXPECT_EQ(remote_env_ping(embedded), EINVAL);
  embedded->close(0);
}

TEST_F(OwnServer, ALostServerAnswersDisconnectedOnEveryLaterCall) {
  open_all();
  // The cursor and the transaction must exist before the kill, so that the loss is met through
  // every kind of handle and not just the database.
  Cursor* c = nullptr;
  ASSERT_EQ(db_->cursor(nullptr, &c, 0), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
  server_->kill_now();
  server_->wait_exit();

  std::string v;
  EXPECT_EQ(get(db_, nullptr, "k", &v), KDB_CLIENT_DISCONNECTED) << "the call that finds the loss";
  EXPECT_EQ(put(db_, t, "k", "w"), KDB_CLIENT_DISCONNECTED) << "and every later one";
  Datum k{}, d{};
  EXPECT_EQ(c->get(&k, &d, KDB_NEXT), KDB_CLIENT_DISCONNECTED);
  // The two items ask for their results in different ways, a malloc block and the caller's two
  // bytes. As the step fails, neither may look filled afterwards.
  char room[2];
  Datum uk{}, ud{};
  ud.data = room;
  ud.ulen = sizeof room;
  ud.flags = KDB_DBT_USERMEM;
  uk.flags = KDB_DBT_MALLOC;
  EXPECT_EQ(c->get(&uk, &ud, KDB_NEXT), KDB_CLIENT_DISCONNECTED) << "a step that may not fit, run on a copy";
  EXPECT_EQ(uk.data, nullptr) << "no block handed out";
  EXPECT_EQ(ud.size, 0u);
  EXPECT_EQ(remote_env_ping(env_), KDB_CLIENT_DISCONNECTED);
  Database* more = nullptr;
  EXPECT_EQ(db_create(&more, env_, 0), KDB_CLIENT_DISCONNECTED);
  EXPECT_EQ(more, nullptr);
  // Ending handles still frees them.
  EXPECT_EQ(t->commit(0), KDB_CLIENT_DISCONNECTED);
  // Comes before the database's close, which ends the cursors still open on it and would leave c
  // dangling.
  EXPECT_EQ(c->close(), KDB_CLIENT_DISCONNECTED);
  EXPECT_EQ(db_->close(0), KDB_CLIENT_DISCONNECTED);
  EXPECT_EQ(env_->close(0), KDB_CLIENT_DISCONNECTED);
}

TEST_F(OwnServer, AStalledServerTimesOutAndTheConnectionCloses) {
  open_all();
  ASSERT_EQ(remote_env_set_timeout(env_, 300), 0);
  EXPECT_EQ(remote_env_set_timeout(env_, 0), EINVAL);
  // SIGSTOP freezes the process but leaves its sockets open, so the client meets silence here, not
  // the closed connection that a killed server gives.
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  auto start = steady_clock::now();
  std::string v;
  EXPECT_EQ(get(db_, nullptr, "k", &v), KDB_CLIENT_TIMEDOUT);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10)) << "the wait is bounded";
  // The server is still stopped, so this answer comes from the client's own state. A second
  // KDB_CLIENT_TIMEDOUT would mean that it had sent and waited again.
  EXPECT_EQ(get(db_, nullptr, "k", &v), KDB_CLIENT_DISCONNECTED) << "whether it happened is unknown: closed";
  // Woken before the closes: their KDB_CLIENT_DISCONNECTED shows that a lost connection is not
  // taken up again once the server could answer.
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  EXPECT_EQ(db_->close(0), KDB_CLIENT_DISCONNECTED);
  EXPECT_EQ(env_->close(0), KDB_CLIENT_DISCONNECTED);
  EXPECT_TRUE(server_->running()) << "the server lives on for other clients";
}

TEST_F(OwnServer, AStalledServerTimesOutEvenWhileTheRequestIsBeingSent) {
  // A request far larger than the socket buffers: the send itself blocks
  // when the server stops reading, and must give up in time too.
  open_all();
  ASSERT_EQ(remote_env_set_timeout(env_, 300), 0);
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  std::string big(32 << 20, 'x');
  auto start = steady_clock::now();
  // Runs on a thread of its own so that this one stays free to wake the server if the send hangs.
  // big and db_ are captured by reference, and call.get() below waits for the thread before either
  // is used again.
  auto call = std::async(std::launch::async, [&] { return put(db_, nullptr, "big", big); });
  // Tells a call that gave up by itself from one that only SIGCONT set free. The 20 seconds are
  // merely the patience for a hang; the stricter bound is the 10 seconds checked below.
  bool answered = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Let a stuck call finish before anything else happens, so that a hang
  // fails the test instead of stalling it.
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  int rc = call.get();
  EXPECT_TRUE(answered) << "the call hung while sending";
  EXPECT_EQ(rc, KDB_CLIENT_TIMEDOUT);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  std::string v;
  EXPECT_EQ(get(db_, nullptr, "k", &v), KDB_CLIENT_DISCONNECTED);
  EXPECT_EQ(db_->close(0), KDB_CLIENT_DISCONNECTED);
  EXPECT_EQ(env_->close(0), KDB_CLIENT_DISCONNECTED);
}

TEST_F(OwnServer, CreatingAnEnvironmentOnAStalledServerTimesOut) {
  // The kernel can still complete connections to a stopped process's listening socket, so the
  // create gets as far as waiting for a reply and answers a timeout, not KDB_CLIENT_NOSERVER.
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  // The limit has to travel with the create: remote_env_set_timeout() needs an environment, and
  // there is none yet.
  RemoteOptions options;
  options.call_timeout_ms = 300;
  Environment* env = reinterpret_cast<Environment*>(0x1);
  auto start = steady_clock::now();
  EXPECT_EQ(remote_env_create(&env, options), KDB_CLIENT_TIMEDOUT);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(env, nullptr);
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
}

TEST_F(OwnServer, ALargeRequestToAKilledServerNeitherKillsNorHangs) {
  open_all();
  server_->kill_now();
  server_->wait_exit();
  // The first write into the dead connection: without SIGPIPE held off it
  // would end this process.
  std::string big(8 << 20, 'x');
  EXPECT_EQ(put(db_, nullptr, "big", big), KDB_CLIENT_DISCONNECTED);
  EXPECT_EQ(remote_env_ping(env_), KDB_CLIENT_DISCONNECTED);
  EXPECT_EQ(db_->close(0), KDB_CLIENT_DISCONNECTED);
  EXPECT_EQ(env_->close(0), KDB_CLIENT_DISCONNECTED);
}

TEST_F(OwnServer, AProcedureTheServerDoesNotOfferKeepsTheConnection) {
  int rc = 0;
  auto conn = rpc::Connection::open("localhost", 5000, &rc);
  ASSERT_NE(conn, nullptr) << rc;
  // xdr_void encodes and decodes nothing, so null pointers will do for both argument and result.
  // The cast goes by way of a plain function pointer because its declared type is not xdrproc_t.
  auto nothing = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  // Unlike a timeout, this refusal is a complete reply. Request and answer stay in step, so the
  // connection can go on being used, as the ping shows.
  EXPECT_EQ(conn->call(39, nothing, nullptr, nothing, nullptr), KDB_CLIENT_UNSUPPORTED);
  EXPECT_FALSE(conn->lost());
  EXPECT_EQ(conn->ping(), 0);
}

TEST_F(OwnServer, ServerCodesComeThroughUnchanged) {
  Environment* env = nullptr;
  ASSERT_EQ(remote_env_create(&env, "localhost", 0), 0);
  EXPECT_TRUE(remote_env_is_remote(env));
  EXPECT_EQ(env->open("elsewhere", kEnvFlags, 0), KDB_SERVER_UNKNOWN_HOME);
  // The refused open has not spent env: the same handle now opens the home that is served.
  EXPECT_EQ(env->open(dir_.sub("home").c_str(), kEnvFlags, 0), 0) << "a path names the home by its last part";
  Database* db = nullptr;
  ASSERT_EQ(db_create(&db, env, 0), 0);
  ASSERT_EQ(db->open("f", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);

  // The typed calls reach a handle the server has ended.
  int rc = 0;
  auto conn = rpc::Connection::open("localhost", 5000, &rc);
  ASSERT_NE(conn, nullptr);
  __dbc_close_msg msg{};
  // This case opens no cursor, so the id matches none of its own.
  msg.cursor_id = 12345;
  rpc::Reply<__dbc_close_reply> reply;
  // Two results to keep apart: the return value says whether the call went through, reply->status
  // what the server made of it. Here the call succeeds and the status is the error.
  ASSERT_EQ(rpc::dbc_close(*conn, msg, reply), 0);
  EXPECT_EQ(reply->status, KDB_SERVER_UNKNOWN_ID);
  EXPECT_EQ(db->close(0), 0);
  EXPECT_EQ(env->close(0), 0);
}

}  // namespace
}  // namespace kestrune::conformance
