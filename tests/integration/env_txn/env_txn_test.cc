// Environments and transactions over the wire against a real server: the
// life of an environment in a registered home, nested transactions, ids
// that name nothing or a handle of another kind, and what the timeout sweep
// ends after a client goes quiet.
#include <gtest/gtest.h>
#include <kestrune/store.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rpc_records.h"
#include "server_process.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

constexpr int kUnknownId = ERR_UNKNOWN_ID;
constexpr int kUnknownHome = ERR_UNKNOWN_HOME;
constexpr uint32_t kOpenFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

// Typed calls of the eight procedures; each answers the reply's status and
// fails the test when the call itself does not go through.
class Calls {
 public:
  Calls() { EXPECT_TRUE(client_.ok()); }

  int env_create(uint32_t timeout, int* env_id) {
    __env_create_msg msg{timeout};
    __env_create_reply reply{};
    call(3, xdr___env_create_msg, &msg, xdr___env_create_reply, &reply);
    if (reply.status == 0) *env_id = reply.env_id;
    return reply.status;
  }
  int env_cachesize(int env_id, uint32_t gbytes, uint32_t bytes, uint32_t count) {
    __env_cachesize_msg msg{env_id, gbytes, bytes, count};
    __env_cachesize_reply reply{};
    call(1, xdr___env_cachesize_msg, &msg, xdr___env_cachesize_reply, &reply);
    return reply.status;
  }
  int env_open(int env_id, const std::string& home, uint32_t flags = kOpenFlags) {
    std::string text = home;
    __env_open_msg msg{env_id, text.data(), flags, 0600};
    __env_open_reply reply{};
    call(4, xdr___env_open_msg, &msg, xdr___env_open_reply, &reply);
    return reply.status;
  }
  int env_remove(int env_id, const std::string& home, uint32_t flags) {
    std::string text = home;
    __env_remove_msg msg{env_id, text.data(), flags};
    __env_remove_reply reply{};
    call(5, xdr___env_remove_msg, &msg, xdr___env_remove_reply, &reply);
    return reply.status;
  }
  int env_close(int env_id, uint32_t flags = 0) {
    __env_close_msg msg{env_id, flags};
    __env_close_reply reply{};
    call(2, xdr___env_close_msg, &msg, xdr___env_close_reply, &reply);
    return reply.status;
  }
  int txn_begin(int env_id, int parent_txn_id, int* txn_id, uint32_t flags = 0) {
    __txn_begin_msg msg{env_id, parent_txn_id, flags};
    __txn_begin_reply reply{};
    call(7, xdr___txn_begin_msg, &msg, xdr___txn_begin_reply, &reply);
    if (reply.status == 0) *txn_id = reply.txn_id;
    return reply.status;
  }
  int txn_commit(int txn_id, uint32_t flags = 0) {
    __txn_commit_msg msg{txn_id, flags};
    __txn_commit_reply reply{};
    call(8, xdr___txn_commit_msg, &msg, xdr___txn_commit_reply, &reply);
    return reply.status;
  }
  int txn_abort(int txn_id) {
    __txn_abort_msg msg{txn_id};
    __txn_abort_reply reply{};
    call(6, xdr___txn_abort_msg, &msg, xdr___txn_abort_reply, &reply);
    return reply.status;
  }

  // An environment made and opened in `home`.
  int open_env(const std::string& home, uint32_t timeout = 0) {
    int env_id = 0;
    EXPECT_EQ(env_create(timeout, &env_id), 0);
    EXPECT_EQ(env_open(env_id, home), 0) << "open in " << home;
    return env_id;
  }

 private:
  template <typename Msg, typename Reply>
  void call(u_long proc, bool_t (*msg_codec)(XDR*, Msg*), Msg* msg, bool_t (*reply_codec)(XDR*, Reply*),
            Reply* reply) {
    ASSERT_EQ(client_.call(proc, msg_codec, msg, reply_codec, reply), RPC_SUCCESS) << "procedure " << proc;
  }
  RpcClient client_;
};

std::string timing_out(const char* what, int id) { return std::string("Timing out ") + what + std::to_string(id) + "\n"; }

void wait_seconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

class EnvTxn : public ::testing::Test {
 protected:
  explicit EnvTxn(std::vector<std::string> extra = {}) : server_(args(extra)) {}
  void SetUp() override { ASSERT_TRUE(server_.wait_ready()) << server_.err(); }

  std::vector<std::string> args(const std::vector<std::string>& extra) {
    std::vector<std::string> all = {"-v", "-h", dir_.sub("alpha", true), "-h", dir_.sub("beta", true)};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  TempDir dir_;
  ServerProcess server_;
};

TEST_F(EnvTxn, EnvironmentLifecycleWithUnknownIdsAndHomes) {
  Calls c;
  int env_id = 0;
  ASSERT_EQ(c.env_create(0, &env_id), 0);
  int second = 0;
  ASSERT_EQ(c.env_create(0, &second), 0);
  EXPECT_GT(second, env_id) << "ids grow";

  EXPECT_EQ(c.env_cachesize(env_id + 1000, 0, 1 << 20, 1), kUnknownId);
  EXPECT_EQ(c.env_cachesize(env_id, 0, 1 << 20, 1), 0);
  EXPECT_EQ(c.env_open(env_id, ""), kUnknownHome) << "an empty home is absent";
  EXPECT_EQ(c.env_open(env_id, "gamma"), kUnknownHome) << "not registered";
  EXPECT_EQ(c.env_open(env_id, dir_.sub("alpha")), kUnknownHome) << "a directory is not a home name";
  EXPECT_EQ(c.env_open(env_id + 1000, "gamma"), kUnknownId) << "the id is looked up before the home";
  EXPECT_EQ(c.env_open(env_id, "alpha"), 0);

  int txn_id = 0;
  ASSERT_EQ(c.txn_begin(env_id, 0, &txn_id), 0);
  EXPECT_EQ(c.txn_commit(txn_id), 0);

  EXPECT_EQ(c.env_close(env_id), 0);
  EXPECT_EQ(c.env_close(env_id), kUnknownId);
  EXPECT_EQ(c.env_open(env_id, "alpha"), kUnknownId);
  EXPECT_EQ(c.env_close(second), 0) << "a handle never opened closes too";
  EXPECT_EQ(::access(dir_.sub("alpha").c_str(), F_OK), 0);
}

TEST_F(EnvTxn, RemoveDeletesTheEntryEvenWhenTheLibraryRefuses) {
  Calls c;
  int open_id = c.open_env("alpha");
  int remover = 0;
  ASSERT_EQ(c.env_create(0, &remover), 0);
  EXPECT_EQ(c.env_remove(remover, "", 0), kUnknownHome);
  EXPECT_EQ(c.env_cachesize(remover, 0, 1 << 20, 1), 0) << "the entry stays after an unknown home";

  // The home is still open through open_id, so a remove without force is
  // refused; the entry goes all the same.
  EXPECT_NE(c.env_remove(remover, "alpha", 0), 0);
  EXPECT_EQ(c.env_cachesize(remover, 0, 1 << 20, 1), kUnknownId);

  EXPECT_EQ(c.env_close(open_id), 0);
  EXPECT_EQ(c.env_close(c.open_env("beta")), 0);
  int other = 0;
  ASSERT_EQ(c.env_create(0, &other), 0);
  EXPECT_EQ(c.env_remove(other, "beta", 0), 0);
  EXPECT_EQ(c.env_close(other), kUnknownId);
}

TEST_F(EnvTxn, NestedTransactionsEndWithTheirParent) {
  Calls c;
  int env_id = c.open_env("alpha");
  int outer = 0, inner = 0, innermost = 0, other = 0;
  ASSERT_EQ(c.txn_begin(env_id, 0, &outer), 0);
  ASSERT_EQ(c.txn_begin(env_id, outer, &inner), 0);
  ASSERT_EQ(c.txn_begin(env_id, inner, &innermost), 0);
  ASSERT_EQ(c.txn_begin(env_id, 0, &other), 0);
  EXPECT_EQ(c.txn_begin(env_id, other + 1000, &other), kUnknownId) << "unknown parent";

  EXPECT_EQ(c.txn_commit(outer), 0);
  EXPECT_EQ(c.txn_commit(inner), kUnknownId);
  EXPECT_EQ(c.txn_abort(innermost), kUnknownId);
  EXPECT_EQ(c.txn_abort(other), 0);
  EXPECT_EQ(c.txn_abort(other), kUnknownId);
  EXPECT_EQ(c.env_close(env_id), 0);
}

TEST_F(EnvTxn, IdsOfAnotherKindAreUnknown) {
  Calls c;
  int env_id = c.open_env("alpha");
  int txn_id = 0;
  ASSERT_EQ(c.txn_begin(env_id, 0, &txn_id), 0);

  EXPECT_EQ(c.txn_commit(env_id), kUnknownId) << "an environment is not a transaction";
  EXPECT_EQ(c.txn_abort(env_id), kUnknownId);
  int nested = 0;
  EXPECT_EQ(c.txn_begin(env_id, env_id, &nested), kUnknownId) << "an environment as parent";
  EXPECT_EQ(c.txn_begin(txn_id, 0, &nested), kUnknownId) << "a transaction as environment";
  EXPECT_EQ(c.env_close(txn_id), kUnknownId);
  EXPECT_EQ(c.env_cachesize(txn_id, 0, 1 << 20, 1), kUnknownId);
  EXPECT_EQ(c.env_open(txn_id, "alpha"), kUnknownId);
  EXPECT_EQ(c.env_remove(txn_id, "alpha", 0), kUnknownId);

  // Both handles are intact.
  EXPECT_EQ(c.txn_commit(txn_id), 0);
  EXPECT_EQ(c.env_close(env_id), 0);
}

TEST_F(EnvTxn, TransactionOutlivingItsEnvironmentEndsOnce) {
  Calls c;
  int env_id = c.open_env("alpha");
  int txn_id = 0, nested = 0;
  ASSERT_EQ(c.txn_begin(env_id, 0, &txn_id), 0);
  ASSERT_EQ(c.txn_begin(env_id, txn_id, &nested), 0);
  EXPECT_EQ(c.env_close(env_id), 0);

  // The transaction's entry stays; its environment is gone, so the library
  // refuses the commit, and the entry goes all the same.
  EXPECT_EQ(c.txn_commit(txn_id), EINVAL);
  EXPECT_EQ(c.txn_commit(txn_id), kUnknownId);
  EXPECT_EQ(c.txn_abort(nested), kUnknownId);
  EXPECT_TRUE(server_.running());
}

TEST_F(EnvTxn, RefusedCommitStillEndsTheTransaction) {
  Calls c;
  int env_id = c.open_env("alpha");
  int outer = 0, inner = 0;
  ASSERT_EQ(c.txn_begin(env_id, 0, &outer), 0);
  ASSERT_EQ(c.txn_begin(env_id, outer, &inner), 0);
  EXPECT_EQ(c.txn_commit(outer, 0x80000000u), EINVAL) << "flags the library does not know";
  EXPECT_EQ(c.txn_commit(outer), kUnknownId);
  EXPECT_EQ(c.txn_abort(inner), kUnknownId);
  int again = 0;
  EXPECT_EQ(c.txn_begin(env_id, 0, &again), 0) << "the environment goes on";
  EXPECT_EQ(c.txn_abort(again), 0);
  EXPECT_EQ(c.env_close(env_id), 0);
}

// A server whose transactions time out after one second and whose
// environments after five idle seconds.
class EnvTxnShortTimeouts : public EnvTxn {
 protected:
  EnvTxnShortTimeouts() : EnvTxn({"-t", "1", "-I", "5"}) {}
};

TEST_F(EnvTxnShortTimeouts, SweepAbortsIdleTransactionsThenClosesIdleEnvironments) {
  Calls c;
  int env_id = c.open_env("alpha");
  int busy = c.open_env("beta");
  int outer = 0, inner = 0;
  ASSERT_EQ(c.txn_begin(env_id, 0, &outer), 0);
  ASSERT_EQ(c.txn_begin(env_id, outer, &inner), 0);

  wait_seconds(3);
  // This request is served first; the sweep after it aborts both
  // transactions, newest first. (The cache size of an open environment is
  // refused; the call only keeps `busy` in use.)
  (void)c.env_cachesize(busy, 0, 1 << 20, 1);
  ASSERT_TRUE(server_.wait_for_out(timing_out("txn id ", outer))) << server_.out();
  EXPECT_NE(server_.out().find(timing_out("txn id ", inner) + timing_out("txn id ", outer)), std::string::npos)
      << server_.out();
  EXPECT_EQ(c.txn_commit(outer), kUnknownId);
  EXPECT_EQ(c.txn_commit(inner), kUnknownId);

  // Keep busy in use until env_id has been idle for longer than its limit.
  const std::string env_line = timing_out("env id ", env_id);
  for (int i = 0; i < 15 && server_.out().find(env_line) == std::string::npos; ++i) {
    wait_seconds(1);
    (void)c.env_cachesize(busy, 0, 1 << 20, 1);
  }
  ASSERT_TRUE(server_.wait_for_out(env_line)) << server_.out();
  EXPECT_EQ(c.env_close(env_id), kUnknownId);
  EXPECT_EQ(server_.out().find(timing_out("env id ", busy)), std::string::npos);
  EXPECT_EQ(c.env_close(busy), 0);
}

// An idle limit at the top of the range must not wrap into the past.
class EnvTxnHugeIdleLimit : public EnvTxn {
 protected:
  EnvTxnHugeIdleLimit() : EnvTxn({"-I", "2147483647", "-T", "2147483647", "-t", "2147483647"}) {}
};

TEST_F(EnvTxnHugeIdleLimit, NothingExpiresAtTheFirstSweep) {
  Calls c;
  int env_id = c.open_env("alpha");
  int txn_id = 0;
  ASSERT_EQ(c.txn_begin(env_id, 0, &txn_id), 0);
  wait_seconds(1);
  EXPECT_EQ(c.env_cachesize(env_id + 1000, 0, 1 << 20, 1), kUnknownId);
  EXPECT_EQ(c.env_cachesize(env_id + 1000, 0, 1 << 20, 1), kUnknownId);
  EXPECT_EQ(c.txn_commit(txn_id), 0);
  EXPECT_EQ(c.env_close(env_id), 0);
  EXPECT_EQ(server_.out().find("Timing out"), std::string::npos) << server_.out();
}

// A client that begins a transaction and then falls silent, its connection
// still open: with no further call reaching the server, the transaction is
// aborted at its deadline all the same and its snapshot is let go.
class EnvTxnShortTimeout : public EnvTxn {
 protected:
  EnvTxnShortTimeout() : EnvTxn({"-t", "2"}) {}
};

TEST_F(EnvTxnShortTimeout, AbandonedTransactionEndsAtItsDeadlineWithoutAnyCall) {
  Calls c;
  const int env_id = c.open_env("alpha");
  int txn_id = 0;
  ASSERT_EQ(c.txn_begin(env_id, 0, &txn_id), 0);

  // Its deadline is two seconds after its begin; expiring takes the second
  // after that. No call is made meanwhile.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_.wait_for_out(timing_out("txn id ", txn_id), std::chrono::seconds(8))) << server_.out();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(server_.out().find("Timing out env"), std::string::npos) << "the environment is not idle";

  EXPECT_EQ(c.txn_commit(txn_id), kUnknownId);
  EXPECT_EQ(c.env_close(env_id), 0);
}

}  // namespace
}  // namespace kestrune::test
