// Durability across a killed process. A child commits numbered records in
// a loop, telling the parent through a pipe after each commit returns, while
// it always keeps another transaction open with writes it never commits.
// The parent kills it with SIGKILL at a random moment; reopening with
// recovery must find every acknowledged commit whole, at most the one
// commit in flight besides, and none of the uncommitted writes. Three
// crashes in a row on one home, each followed by recovery.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "store_fixture.h"

namespace store_test {
namespace {

constexpr uint32_t kRecoveryOpen = 0x123e1;

std::string value_of(uint32_t i) { return std::string(100 + i % 300, static_cast<char>('a' + i % 26)); }

// The child: commits records first, first + 1, ... until it is killed.
[[noreturn]] void commit_forever(const char* home, uint32_t first, int ack_fd) {
  Environment* env = nullptr;
  if (db_env_create(&env, 0) != 0 || env->open(home, kRecoveryOpen, 0) != 0) _exit(2);
  Database* db = nullptr;
  if (db_create(&db, env, 0) != 0 || db->open("c.db", nullptr, KDB_BTREE, KDB_CREATE, 0) != 0) _exit(3);
  Transaction* pending = nullptr;
  for (uint32_t i = first;; ++i) {
    // A fresh uncommitted transaction each round, live when the kill comes.
    if (pending != nullptr) txn_abort(pending);
    if (txn_begin(env, nullptr, &pending, 0) != 0) _exit(4);
    std::string pk = "pending" + std::to_string(i), pv = value_of(i);
    Datum pkey = in(pk), pdata = in(pv);
    if (db->put(pending, &pkey, &pdata, 0) != 0) _exit(5);

    Transaction* t = nullptr;
    if (txn_begin(env, nullptr, &t, 0) != 0) _exit(6);
    std::string k = "k" + std::to_string(i), pair = "pair" + std::to_string(i), v = value_of(i);
    Datum key = in(k), data = in(v), pairkey = in(pair);
    if (db->put(t, &key, &data, 0) != 0 || db->put(t, &pairkey, &data, 0) != 0) _exit(7);
    if (txn_commit(t, 0) != 0) _exit(8);
    if (write(ack_fd, &i, sizeof i) != sizeof i) _exit(9);
  }
}

TEST(Crash, AcknowledgedCommitsSurviveSigkillAndUncommittedWritesDoNot) {
  TempHome home;
  std::mt19937 rng(20261222);
  uint32_t next = 0;  // the first number the next child commits
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("crash " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      commit_forever(home.c_str(), next, fds[1]);
    }
    close(fds[1]);
    int before_kill = std::uniform_int_distribution<int>(10, 60)(rng);
    bool acked_any = false;
    uint32_t acked = 0, n = 0;
    for (int got = 0; got < before_kill && read(fds[0], &n, sizeof n) == sizeof n; ++got) {
      acked = n;
      acked_any = true;
    }
    kill(pid, SIGKILL);
    while (read(fds[0], &n, sizeof n) == sizeof n) acked = n;  // acknowledged before it died
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself with status " << WEXITSTATUS(status);
    ASSERT_TRUE(acked_any) << "the child committed nothing";

    Environment* env = nullptr;
    ASSERT_EQ(db_env_create(&env, 0), 0);
    ASSERT_EQ(env->open(home.c_str(), kRecoveryOpen, 0), 0);
    Database* db = nullptr;
    ASSERT_EQ(db_create(&db, env, 0), 0);
    ASSERT_EQ(db->open("c.db", nullptr, KDB_BTREE, 0, 0), 0);
    // Every key there is, by what it says of its commit.
    std::set<uint32_t> committed, paired;
    Cursor* c = nullptr;
    ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
    Datum k{}, d{};
    int rc;
    while ((rc = c->get(&k, &d, KDB_NEXT)) == 0) {
      std::string key = str(k);
      ASSERT_NE(key.rfind("pending", 0), 0u) << "an uncommitted write survived: " << key;
      bool is_pair = key.rfind("pair", 0) == 0;
      uint32_t i = static_cast<uint32_t>(std::stoul(key.substr(is_pair ? 4 : 1)));
      EXPECT_EQ(str(d), value_of(i)) << key;
      (is_pair ? paired : committed).insert(i);
    }
    EXPECT_EQ(rc, KDB_NOTFOUND);
    c->close();
    EXPECT_EQ(committed, paired) << "a commit was split";
    for (uint32_t i = 0; i <= acked; ++i) EXPECT_EQ(committed.count(i), 1u) << "acknowledged commit " << i;
    ASSERT_FALSE(committed.empty());
    EXPECT_LE(*committed.rbegin(), acked + 1) << "only the commit in flight may go unacknowledged";
    next = *committed.rbegin() + 1;
    // The recovered environment takes writes again.
    std::string probe = "probe";
    Datum pk = in(probe), pd = in(probe);
    EXPECT_EQ(db->put(nullptr, &pk, &pd, 0), 0);
    EXPECT_EQ(db->del(nullptr, &pk, 0), 0);
    db->close(0);
    env->close(0);
  }
}

}  // namespace
}  // namespace store_test
