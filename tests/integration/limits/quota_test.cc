// Per-client limits end to end: a client that holds all the transactions or
// cursors it may is refused with ENOMEM and reported once on the server's
// standard error, and the other clients' reads, writes and new
// transactions go on.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "remote_session.h"
#include "server_process.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

// The server's own per-client limits (handles/client_quota.h).
constexpr size_t kTransactionsPerClient = 1024;
constexpr size_t kCursorsPerClient = 16384;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class QuotaTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-h", dir_.sub("quota", true)});
    ASSERT_TRUE(server_->wait_ready());
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(QuotaTest, ClientAtItsTransactionLimitLeavesOthersReadingWritingAndBeginning) {
  RemoteSession greedy("quota", "t.db");
  ASSERT_EQ(greedy.status(), 0);
  std::vector<Transaction*> held;
  int rc = 0;
  while (rc == 0 && held.size() <= kTransactionsPerClient) {
    Transaction* t = nullptr;
    rc = txn_begin(greedy.env(), nullptr, &t, 0);
    if (rc == 0) held.push_back(t);
  }
  EXPECT_EQ(rc, ENOMEM) << client_strerror(rc);
  EXPECT_EQ(held.size(), kTransactionsPerClient);
  Transaction* refused = nullptr;
  EXPECT_EQ(txn_begin(greedy.env(), held[0], &refused, 0), ENOMEM) << "nested ones count too";
  EXPECT_EQ(txn_begin(greedy.env(), nullptr, &refused, 0), ENOMEM);

  RemoteSession other("quota", "t.db");
  ASSERT_EQ(other.status(), 0);
  std::string value;
  EXPECT_EQ(other.put("k", "v"), 0);
  EXPECT_EQ(other.get("k", &value), 0);
  EXPECT_EQ(value, "v");
  Transaction* own = nullptr;
  ASSERT_EQ(txn_begin(other.env(), nullptr, &own, 0), 0);
  EXPECT_EQ(other.put("in-txn", "1", own), 0);
  EXPECT_EQ(txn_commit(own, 0), 0);

  // Ending one gives the greedy client room for one more.
  EXPECT_EQ(txn_abort(held.back()), 0);
  held.pop_back();
  Transaction* again = nullptr;
  EXPECT_EQ(txn_begin(greedy.env(), nullptr, &again, 0), 0);
  held.push_back(again);
  for (Transaction* t : held) txn_abort(t);

  EXPECT_EQ(count_of(server_->err(), "refusing new transactions to the client at 127.0.0.1 port"), 1u)
      << server_->err();
  EXPECT_TRUE(server_->running());
}

TEST_F(QuotaTest, ReconnectingClientCannotTakeTheReadViewsOthersNeed) {
  // Four connections of one client, each at its own limit, would hold
  // every read slot of the home; the last ones are kept.
  constexpr size_t kSlotsForTransactions = 4096 - 128;
  std::vector<std::unique_ptr<RemoteSession>> greedy;
  std::vector<std::pair<RemoteSession*, Transaction*>> held;
  int rc = 0;
  for (int c = 0; c < 4 && rc != ENOMEM; ++c) {
    greedy.push_back(std::make_unique<RemoteSession>("quota", "v.db"));
    ASSERT_EQ(greedy.back()->status(), 0);
    rc = 0;
    for (size_t n = 0; rc == 0 && n < kTransactionsPerClient; ++n) {
      Transaction* t = nullptr;
      rc = txn_begin(greedy.back()->env(), nullptr, &t, 0);
      if (rc == 0) held.emplace_back(greedy.back().get(), t);
    }
  }
  EXPECT_EQ(rc, ENOMEM) << client_strerror(rc);
  EXPECT_EQ(held.size(), kSlotsForTransactions);

  RemoteSession other("quota", "v.db");
  ASSERT_EQ(other.status(), 0);
  std::string value;
  EXPECT_EQ(other.put("k", "v"), 0);
  EXPECT_EQ(other.get("k", &value), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(other.db()->cursor(nullptr, &c, 0), 0);
  Datum key{}, data{};
  EXPECT_EQ(c->get(&key, &data, KDB_FIRST), 0);
  EXPECT_EQ(c->close(), 0);
  for (auto& [session, t] : held) txn_abort(t);
  EXPECT_NE(server_->err().find("txn_begin: open transactions hold 3968 read snapshots"), std::string::npos)
      << server_->err();
}

TEST_F(QuotaTest, CursorFloodIsRefusedWhileOtherClientsKeepWorking) {
  RemoteSession flood("quota", "c.db");
  ASSERT_EQ(flood.status(), 0);
  ASSERT_EQ(flood.put("a", "1"), 0);
  std::vector<Cursor*> cursors;
  int rc = 0;
  while (rc == 0 && cursors.size() <= kCursorsPerClient) {
    Cursor* c = nullptr;
    rc = cursors.empty() || cursors.size() % 2 == 0 ? flood.db()->cursor(nullptr, &c, 0)
                                                    : cursors.back()->dup(&c, 0);
    if (rc == 0) cursors.push_back(c);
  }
  EXPECT_EQ(rc, ENOMEM) << client_strerror(rc);
  EXPECT_EQ(cursors.size(), kCursorsPerClient);
  Cursor* refused = nullptr;
  EXPECT_EQ(cursors[0]->dup(&refused, 0), ENOMEM);

  RemoteSession other("quota", "c.db");
  ASSERT_EQ(other.status(), 0);
  std::string value;
  EXPECT_EQ(other.get("a", &value), 0);
  EXPECT_EQ(other.put("b", "2"), 0);
  Cursor* mine = nullptr;
  ASSERT_EQ(other.db()->cursor(nullptr, &mine, 0), 0);
  Datum key{}, data{};
  EXPECT_EQ(mine->get(&key, &data, KDB_FIRST), 0);
  EXPECT_EQ(mine->close(), 0);

  for (Cursor* c : cursors) c->close();
  EXPECT_EQ(count_of(server_->err(), "refusing new cursors"), 1u) << server_->err();
}

}  // namespace
}  // namespace kestrune::test
