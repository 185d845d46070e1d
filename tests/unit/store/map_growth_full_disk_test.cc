// A home whose map grows on a small disk: the file system, not the map, is
// the limit. Writes answer ENOSPC once the disk is full, single commits and
// commit groups alike; nothing acknowledged is lost across a reopen, and
// writes succeed again once records are deleted. The disk is a small tmpfs
// mounted in the test host's own mount namespace.
#include <gtest/gtest.h>
#include <kestrune/internal/commit_groups.h>
#include <kestrune/internal/test_hooks.h>
#include <kestrune/store.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "small_disk.h"
#include "store_fixture.h"

namespace store_test {
namespace {

constexpr uint64_t kFirstMap = 256 * 1024;

std::string key_of(int i) { return "key" + std::to_string(100000 + i); }
std::string value_of(int i) { return std::string(8000 + i % 5 * 100, static_cast<char>('a' + i % 26)); }

class MapGrowthFullDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.error());
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    __kdb_set_first_map_size(kFirstMap);
    open_home();
  }
  void TearDown() override {
    kdb_commit_groups(false);
    close_home();
    __kdb_set_first_map_size(0);
  }
  void open_home() {
    ASSERT_EQ(db_env_create(&env, 0), 0);
    env->set_errfile(nullptr);
    ASSERT_EQ(env->open(home.c_str(), KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC, 0), 0);
    ASSERT_EQ(db_create(&db, env, 0), 0);
    ASSERT_EQ(db->open("g.db", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
  }
  void close_home() {
    if (db != nullptr) db->close(0);
    if (env != nullptr) env->close(0);
    db = nullptr;
    env = nullptr;
  }
  int put(Transaction* txn, int i) {
    std::string k = key_of(i), v = value_of(i);
    Datum key = in(k), data = in(v);
    return db->put(txn, &key, &data, 0);
  }
  // The record of i: 0 with its value checked, or the lookup's failure.
  int check(int i) {
    std::string k = key_of(i);
    Datum key = in(k), data{};
    int rc = db->get(nullptr, &key, &data, 0);
    if (rc == 0) {
      EXPECT_EQ(str(data), value_of(i)) << i;
    }
    return rc;
  }
  int del(int i) {
    std::string k = key_of(i);
    Datum key = in(k);
    return db->del(nullptr, &key, 0);
  }
  uint64_t data_file_size() const {
    struct stat st {};
    ::stat((home + "/data.mdb").c_str(), &st);
    return static_cast<uint64_t>(st.st_size);
  }
  void expect_all_after_reopen(const std::vector<int>& acknowledged) {
    close_home();
    open_home();
    for (int i : acknowledged) ASSERT_EQ(check(i), 0) << i;
  }

  kestrune::test::SmallDisk disk{"3m"};
  std::string home = disk.path("home");
  Environment* env = nullptr;
  Database* db = nullptr;
};

TEST_F(MapGrowthFullDiskTest, WritesAnswerEnospcWhenTheDiskIsFullAndResumeOnceRecordsAreDeleted) {
  std::vector<int> acknowledged;
  int rc = 0;
  int i = 0;
  for (; rc == 0 && i < 2000; ++i) {
    rc = put(nullptr, i);
    if (rc == 0) acknowledged.push_back(i);
  }
  ASSERT_EQ(rc, ENOSPC) << db_strerror(rc);
  EXPECT_GT(data_file_size(), 4 * kFirstMap) << "the map grew before the disk filled";
  // Still full: the refused write is refused again, in a transaction too,
  // which leaves nothing behind.
  const int refused = i - 1;
  EXPECT_EQ(put(nullptr, refused), ENOSPC);
  Transaction* txn = nullptr;
  ASSERT_EQ(env->begin_transaction(nullptr, &txn, 0), 0);
  ASSERT_EQ(put(txn, 9001), 0);
  ASSERT_EQ(put(txn, refused), 0);
  EXPECT_EQ(txn->commit(0), ENOSPC);
  EXPECT_EQ(check(9001), KDB_NOTFOUND);
  for (int k : acknowledged) ASSERT_EQ(check(k), 0) << k;

  // Room comes back as records go.
  for (int n = 0; n < 20; ++n) ASSERT_EQ(del(acknowledged.back() - n), 0);
  acknowledged.resize(acknowledged.size() - 20);
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(put(nullptr, 5000 + n), 0) << "after deleting records";
    acknowledged.push_back(5000 + n);
  }
  expect_all_after_reopen(acknowledged);
}

TEST_F(MapGrowthFullDiskTest, ACommitGroupThatMeetsTheFullDiskFailsWholeAndLosesNoEarlierGroup) {
  constexpr int kTxns = 4;
  constexpr int kPuts = 6;
  kdb_commit_groups(true);
  std::vector<int> acknowledged;
  std::vector<int> refused_turn;
  int failure = 0;
  // Turns of several transactions until the disk refuses one turn's group.
  for (int turn = 0; failure == 0 && turn < 200; ++turn) {
    std::vector<int> in_turn;
    for (int t = 0; failure == 0 && t < kTxns; ++t) {
      Transaction* txn = nullptr;
      ASSERT_EQ(env->begin_transaction(nullptr, &txn, 0), 0);
      for (int n = 0; n < kPuts; ++n) {
        int i = (turn * kTxns + t) * kPuts + n;
        int rc = put(txn, i);
        if (rc != 0) {
          failure = rc;
          break;
        }
        in_turn.push_back(i);
      }
      int rc = failure == 0 ? txn->commit(0) : (txn->abort(), failure);
      if (rc != 0) failure = rc;
    }
    int ended = kdb_end_commit_groups();
    if (failure == 0) failure = ended;
    if (failure == 0) {
      acknowledged.insert(acknowledged.end(), in_turn.begin(), in_turn.end());
    } else {
      refused_turn = in_turn;
    }
  }
  ASSERT_EQ(failure, ENOSPC) << db_strerror(failure);
  EXPECT_GT(data_file_size(), 4 * kFirstMap) << "the map grew before the disk filled";

  // Every transaction of the refused turn is stored whole or not at all.
  for (size_t start = 0; start < refused_turn.size(); start += kPuts) {
    int present = 0;
    size_t end = std::min(refused_turn.size(), start + kPuts);
    for (size_t n = start; n < end; ++n) present += check(refused_turn[n]) == 0;
    EXPECT_TRUE(present == 0 || present == static_cast<int>(end - start)) << "transaction at " << start;
  }
  for (int k : acknowledged) ASSERT_EQ(check(k), 0) << k;

  // Deleting records makes room for a group again.
  for (int n = 0; n < 20; ++n) ASSERT_EQ(del(acknowledged.back() - n), 0);
  acknowledged.resize(acknowledged.size() - 20);
  Transaction* txn = nullptr;
  ASSERT_EQ(env->begin_transaction(nullptr, &txn, 0), 0);
  ASSERT_EQ(put(txn, 90000), 0);
  ASSERT_EQ(txn->commit(0), 0);
  ASSERT_EQ(kdb_end_commit_groups(), 0) << "after deleting records";
  acknowledged.push_back(90000);
  kdb_commit_groups(false);
  expect_all_after_reopen(acknowledged);
}

}  // namespace
}  // namespace store_test
