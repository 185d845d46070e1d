// A home's map grows with its data: writes past the first map size succeed,
// with transactions and cursors open across the growth, in commit groups
// too, and every acknowledged record is there after a reopen; at the
// ceiling writes answer ENOSPC and lose nothing.
#include <gtest/gtest.h>
#include <kestrune/internal/commit_groups.h>
#include <kestrune/internal/test_hooks.h>
#include <kestrune/store.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "store_fixture.h"

namespace store_test {
namespace {

constexpr uint64_t kFirstMap = 256 * 1024;

std::string key_of(int i) { return "key" + std::to_string(100000 + i); }
std::string value_of(int i) { return std::string(8000 + i % 5 * 100, static_cast<char>('a' + i % 26)); }

class MapGrowthTest : public StoreTest {
 protected:
  void SetUp() override {
    __kdb_set_first_map_size(kFirstMap);
    StoreTest::SetUp();
  }
  void TearDown() override {
    StoreTest::TearDown();
    __kdb_set_first_map_size(0);
  }
  uint64_t data_file_size() const {
    struct stat st {};
    ::stat((home.path() + "/data.mdb").c_str(), &st);
    return static_cast<uint64_t>(st.st_size);
  }
  // Every record of `acknowledged` reads back from a freshly opened home.
  void expect_all_after_reopen(const std::vector<int>& acknowledged) {
    reopen_env();
    Database* db = open_db("g.db", KDB_BTREE);
    ASSERT_NE(db, nullptr);
    for (int i : acknowledged) {
      int rc = 0;
      ASSERT_EQ(get(db, nullptr, key_of(i), &rc), value_of(i)) << i << ": " << db_strerror(rc);
    }
    db->close(0);
  }
};

TEST_F(MapGrowthTest, WritesGoOnPastTheFirstMapWithATransactionAndCursorsOpenAcrossTheGrowth) {
  Database* db = open_db("g.db", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  std::vector<int> acknowledged;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(put(db, nullptr, key_of(i), value_of(i)), 0);
    acknowledged.push_back(i);
  }
  // A snapshot and cursors on it and without a transaction, all taken
  // before the map grows.
  Transaction* reader = nullptr;
  ASSERT_EQ(env->begin_transaction(nullptr, &reader, 0), 0);
  EXPECT_EQ(get(db, reader, key_of(0)), value_of(0));
  Cursor* in_txn = nullptr;
  Cursor* bare = nullptr;
  ASSERT_EQ(db->cursor(reader, &in_txn, 0), 0);
  ASSERT_EQ(db->cursor(nullptr, &bare, 0), 0);
  Datum k{}, d{};
  ASSERT_EQ(in_txn->get(&k, &d, KDB_FIRST), 0);
  ASSERT_EQ(bare->get(&k, &d, KDB_FIRST), 0);

  // Well past the first map: about 3 MiB.
  for (int i = 3; i < 400; ++i) {
    ASSERT_EQ(put(db, nullptr, key_of(i), value_of(i)), 0) << "put " << i;
    acknowledged.push_back(i);
  }
  EXPECT_GT(data_file_size(), 4 * kFirstMap);

  // The snapshot still reads what it saw, and only that.
  EXPECT_EQ(get(db, reader, key_of(1)), value_of(1));
  int rc = 0;
  get(db, reader, key_of(300), &rc);
  EXPECT_EQ(rc, KDB_NOTFOUND);
  ASSERT_EQ(in_txn->get(&k, &d, KDB_NEXT), 0);
  EXPECT_EQ(str(k), key_of(1));
  EXPECT_EQ(str(d), value_of(1));
  ASSERT_EQ(bare->get(&k, &d, KDB_NEXT), 0);
  EXPECT_EQ(str(k), key_of(1));
  in_txn->close();
  bare->close();
  // A transaction that began before the growth commits after it.
  ASSERT_EQ(put(db, reader, "late", "written"), 0);
  ASSERT_EQ(reader->commit(0), 0);
  EXPECT_EQ(get(db, nullptr, "late"), "written");
  db->close(0);
  expect_all_after_reopen(acknowledged);
}

TEST_F(MapGrowthTest, AGroupOfCommitsThatMeetsTheFullMapIsStoredWhole) {
  Database* db = open_db("g.db", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  kdb_commit_groups(true);
  std::vector<int> acknowledged;
  // Turns of several transactions, the group's LMDB write filling the map
  // in the middle of one of them.
  for (int turn = 0; turn < 8; ++turn) {
    std::vector<int> in_turn;
    for (int t = 0; t < 5; ++t) {
      Transaction* txn = nullptr;
      ASSERT_EQ(env->begin_transaction(nullptr, &txn, 0), 0);
      for (int n = 0; n < 8; ++n) {
        int i = (turn * 5 + t) * 8 + n;
        ASSERT_EQ(put(db, txn, key_of(i), value_of(i)), 0);
        in_turn.push_back(i);
      }
      ASSERT_EQ(txn->commit(0), 0) << "turn " << turn << " txn " << t;
    }
    ASSERT_EQ(kdb_end_commit_groups(), 0) << "turn " << turn;
    acknowledged.insert(acknowledged.end(), in_turn.begin(), in_turn.end());
  }
  kdb_commit_groups(false);
  EXPECT_GT(data_file_size(), 4 * kFirstMap);
  db->close(0);
  expect_all_after_reopen(acknowledged);
}

TEST_F(MapGrowthTest, AtTheCeilingWritesAnswerEnospcAndLoseNothing) {
  env->close(0);
  ASSERT_EQ(db_env_create(&env, 0), 0);
  env->set_errfile(nullptr);
  // What set_map_ceiling takes before open.
  EXPECT_EQ(env->set_map_ceiling(1024), EINVAL);
  EXPECT_EQ(env->set_map_ceiling((1 << 20) - 1), EINVAL);
  EXPECT_EQ(env->set_map_ceiling(0), 0);
  ASSERT_EQ(env->set_map_ceiling(1 << 20), 0);
  ASSERT_EQ(env->open(home.c_str(), KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC, 0), 0);
  EXPECT_EQ(env->set_map_ceiling(2 << 20), EINVAL) << "after open";
  Database* db = open_db("g.db", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  std::vector<int> acknowledged;
  int rc = 0;
  int i = 0;
  for (; rc == 0 && i < 1000; ++i) {
    rc = put(db, nullptr, key_of(i), value_of(i));
    if (rc == 0) acknowledged.push_back(i);
  }
  ASSERT_EQ(rc, ENOSPC) << db_strerror(rc);
  EXPECT_GT(acknowledged.size(), 60u) << "grew past the first map up to the ceiling";
  EXPECT_LE(data_file_size(), uint64_t{1} << 20);
  // Still refused the same way, in a transaction too.
  EXPECT_EQ(put(db, nullptr, "more", value_of(1)), ENOSPC);
  Transaction* txn = nullptr;
  ASSERT_EQ(env->begin_transaction(nullptr, &txn, 0), 0);
  ASSERT_EQ(put(db, txn, "in-txn", value_of(2)), 0);
  EXPECT_EQ(txn->commit(0), ENOSPC);
  // Room comes back as records go.
  for (int n = 0; n < 20; ++n) ASSERT_EQ(del(db, nullptr, key_of(acknowledged.back() - n)), 0);
  acknowledged.resize(acknowledged.size() - 20);
  ASSERT_EQ(put(db, nullptr, key_of(5000), value_of(5000)), 0);
  acknowledged.push_back(5000);
  db->close(0);
  expect_all_after_reopen(acknowledged);
}

}  // namespace
}  // namespace store_test
