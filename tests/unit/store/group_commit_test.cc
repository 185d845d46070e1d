// Commit groups: the commits made while groups are on share one LMDB
// commit and one flush, are seen by everything that follows them, and are
// all lost, with the loss reported, when the group's commit fails.
//
// This executable defines fdatasync and fsync, which LMDB's calls then reach
// first: they count flushes and fail while armed; pwrite, counting LMDB's
// commits by their meta page writes; and mdb_put, which the
// store's calls reach first, failing the writes it is told to as LMDB's own
// failures do (the write transaction then refuses everything but an abort).
#include <dlfcn.h>
#include <kestrune/internal/commit_groups.h>
#include <lmdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "store_fixture.h"

namespace {

std::atomic<int> g_flushes{0};
std::atomic<bool> g_fail_flushes{false};

template <class F>
int flush_through(const char* name, int fd) {
  static F real = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  ++g_flushes;
  if (g_fail_flushes) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

// Writes of a value starting "fail" fail; so do the next g_fail_puts
// writes of any value.
std::atomic<int> g_fail_puts{0};

}  // namespace

extern "C" int mdb_put(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* data, unsigned flags) {
  using Put = int (*)(MDB_txn*, MDB_dbi, MDB_val*, MDB_val*, unsigned);
  static Put real = reinterpret_cast<Put>(dlsym(RTLD_NEXT, "mdb_put"));
  bool marked = data->mv_size >= 4 && std::string(static_cast<const char*>(data->mv_data), 4) == "fail";
  if (marked || g_fail_puts > 0) {
    if (!marked) --g_fail_puts;
    return MDB_TXN_FULL;
  }
  return real(txn, dbi, key, data, flags);
}

extern "C" int fdatasync(int fd) { return flush_through<int (*)(int)>("fdatasync", fd); }

// LMDB's commits, counted by their meta page writes (the first two pages).
// While g_disk_full is set, every other page write finds the disk full.
std::atomic<int> g_meta_writes{0};
std::atomic<bool> g_disk_full{false};
extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static Pwrite real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite"));
  const bool meta = offset < 2 * static_cast<off_t>(sysconf(_SC_PAGESIZE));
  if (meta) ++g_meta_writes;
  if (!meta && g_disk_full) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, count, offset);
}
extern "C" int fsync(int fd) { return flush_through<int (*)(int)>("fsync", fd); }

namespace store_test {
namespace {

class CommitGroups : public testing::Test {
 protected:
  void SetUp() override {
    open_env();
    kdb_commit_groups(true);
  }
  void TearDown() override {
    g_fail_flushes = false;
    g_disk_full = false;
    g_fail_puts = 0;
    kdb_end_commit_groups();
    kdb_commit_groups(false);
    if (db != nullptr) db->close(0);
    if (env != nullptr) env->close(0);
  }
  // Durable unless flags says otherwise.
  void open_env(uint32_t flags = 0) {
    ASSERT_EQ(db_env_create(&env, 0), 0);
    env->set_errfile(nullptr);
    ASSERT_EQ(env->open(home.c_str(), KDB_CREATE | KDB_INIT_TXN | flags, 0), 0);
    ASSERT_EQ(db_create(&db, env, 0), 0);
    ASSERT_EQ(db->open("g.db", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
    ASSERT_EQ(kdb_end_commit_groups(), 0);  // the catalog's commit
  }
  void reopen_env() {
    db->close(0);
    env->close(0);
    db = nullptr;
    env = nullptr;
    open_env();
  }
  int put(Transaction* txn, const std::string& k, const std::string& v, uint32_t flags = 0) {
    Datum key = in(k), data = in(v);
    return db->put(txn, &key, &data, flags);
  }
  std::string get(Transaction* txn, const std::string& k) {
    Datum key = in(k), data{};
    int rc = db->get(txn, &key, &data, 0);
    return rc == 0 ? str(data) : "<" + std::to_string(rc) + ">";
  }
  const std::string kMissing = "<" + std::to_string(KDB_NOTFOUND) + ">";
  TempHome home;
  Environment* env = nullptr;
  Database* db = nullptr;
};

TEST_F(CommitGroups, CommitsOfOneGroupShareOneFlushAndSurviveReopening) {
  // What one durable commit costs in flushes, with groups off.
  kdb_commit_groups(false);
  g_flushes = 0;
  ASSERT_EQ(put(nullptr, "alone", "0"), 0);
  const int one_commit = g_flushes;
  ASSERT_GT(one_commit, 0);
  kdb_commit_groups(true);

  g_flushes = 0;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(put(nullptr, "k" + std::to_string(i), std::to_string(i)), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t, KDB_TXN_NOSYNC), 0);  // a begin ends the group so far
  const int first_group = g_flushes;
  ASSERT_EQ(put(t, "t", "nosync"), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);
  ASSERT_EQ(put(nullptr, "k20", "20"), 0);
  EXPECT_EQ(g_flushes, first_group) << "nothing flushed before the group ends";
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  EXPECT_EQ(g_flushes, 2 * one_commit) << "two groups, each flushed as one commit";

  // A group of no-sync commits flushes nothing.
  g_flushes = 0;
  ASSERT_EQ(put(nullptr, "n", "1", 0), 0);
  ASSERT_EQ(txn_begin(env, nullptr, &t, KDB_TXN_NOSYNC), 0);
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  ASSERT_EQ(kdb_flush_commit_groups(UINT64_MAX), 0);  // the durable group before waits for no later flush
  const int before_nosync = g_flushes;
  ASSERT_EQ(put(t, "m", "1"), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  EXPECT_EQ(g_flushes, before_nosync) << "a group of no-sync commits is not flushed";

  reopen_env();
  for (int i = 0; i <= 20; ++i) EXPECT_EQ(get(nullptr, "k" + std::to_string(i)), std::to_string(i)) << i;
  EXPECT_EQ(get(nullptr, "t"), "nosync");
  EXPECT_EQ(get(nullptr, "m"), "1");
}

// A durable group flushes once; its meta page is written unflushed and
// carried by the next flush of its home, whichever group's it is or an
// explicit one. A failed flush fails the group it was to carry too, and the
// home goes on after reopening.
TEST_F(CommitGroups, ADurableGroupIsDurableAtTheNextFlushOfItsHome) {
  ASSERT_EQ(kdb_flush_commit_groups(UINT64_MAX), 0);
  g_flushes = 0;
  ASSERT_EQ(put(nullptr, "a", "1"), 0);
  const uint64_t first = kdb_commit_group_joined();
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  EXPECT_EQ(g_flushes, 1) << "one flush for the group";
  EXPECT_FALSE(kdb_commit_group_flushed(first)) << "its meta page waits for the next flush";

  ASSERT_EQ(put(nullptr, "b", "2"), 0);
  const uint64_t second = kdb_commit_group_joined();
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  EXPECT_EQ(g_flushes, 2);
  EXPECT_TRUE(kdb_commit_group_flushed(first)) << "carried by the next group's flush";
  EXPECT_FALSE(kdb_commit_group_flushed(second));

  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t, KDB_TXN_NOSYNC), 0);
  ASSERT_EQ(put(t, "c", "3"), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);
  const uint64_t third = kdb_commit_group_joined();
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  EXPECT_EQ(g_flushes, 3) << "a no-sync group after a waiting one flushes for it";
  EXPECT_TRUE(kdb_commit_group_flushed(second));
  EXPECT_TRUE(kdb_commit_group_flushed(third)) << "a no-sync group waits for no flush";
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  EXPECT_EQ(g_flushes, 3) << "no group: no flush";

  ASSERT_EQ(put(nullptr, "d", "4"), 0);
  const uint64_t fourth = kdb_commit_group_joined();
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  ASSERT_EQ(kdb_flush_commit_groups(fourth), 0);
  EXPECT_EQ(g_flushes, 4) << "only groups older than the one named are flushed";
  ASSERT_EQ(kdb_flush_commit_groups(UINT64_MAX), 0);
  EXPECT_EQ(g_flushes, 5);
  EXPECT_TRUE(kdb_commit_group_flushed(fourth));

  ASSERT_EQ(put(nullptr, "e", "5"), 0);
  const uint64_t fifth = kdb_commit_group_joined();
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  ASSERT_EQ(put(nullptr, "f", "6"), 0);
  const uint64_t sixth = kdb_commit_group_joined();
  g_fail_flushes = true;
  EXPECT_NE(kdb_end_commit_groups(), 0);
  g_fail_flushes = false;
  EXPECT_NE(kdb_commit_group_status(sixth), 0);
  EXPECT_NE(kdb_commit_group_status(fifth), 0) << "the flush meant to carry it failed";
  EXPECT_TRUE(kdb_commit_group_flushed(fifth)) << "settled, by its failure";
  ASSERT_EQ(put(nullptr, "g", "7"), 0) << "the home reopened";
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  ASSERT_EQ(kdb_flush_commit_groups(UINT64_MAX), 0);

  reopen_env();
  for (const char* k : {"a", "b", "c", "d", "g"}) EXPECT_NE(get(nullptr, k), kMissing) << k;
  EXPECT_EQ(get(nullptr, "f"), kMissing);
}

// A group refused for want of disk leaves the group before it, whose meta
// page waited for that group's flush, as it was: that one is flushed then
// and answered as stored, since its writes are in the home.
TEST_F(CommitGroups, AGroupRefusedForDiskLeavesTheWaitingGroupBeforeItStored) {
  ASSERT_EQ(kdb_flush_commit_groups(UINT64_MAX), 0);
  ASSERT_EQ(put(nullptr, "waiting", "1"), 0);
  const uint64_t waiting = kdb_commit_group_joined();
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  ASSERT_FALSE(kdb_commit_group_flushed(waiting));

  ASSERT_EQ(put(nullptr, "refused", "2"), 0);
  const uint64_t refused = kdb_commit_group_joined();
  g_disk_full = true;
  EXPECT_EQ(kdb_end_commit_groups(), ENOSPC);
  g_disk_full = false;
  EXPECT_EQ(kdb_commit_group_status(refused), ENOSPC);
  EXPECT_TRUE(kdb_commit_group_flushed(waiting));
  EXPECT_EQ(kdb_commit_group_status(waiting), 0) << "stored, as its writes are there";

  reopen_env();
  EXPECT_EQ(get(nullptr, "waiting"), "1");
  EXPECT_EQ(get(nullptr, "refused"), kMissing);
}

// Single no-sync puts of one turn share its one LMDB write, as durable ones
// do, and one that fails fails alone; the group flushes nothing.
TEST_F(CommitGroups, NoSyncPutsOfATurnShareOneWriteAndOneFailingPutFailsAlone) {
  db->close(0);
  env->close(0);
  db = nullptr;
  env = nullptr;
  open_env(KDB_ENV_NOSYNC);
  ASSERT_EQ(kdb_flush_commit_groups(UINT64_MAX), 0);
  g_meta_writes = 0;
  g_flushes = 0;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(put(nullptr, "n" + std::to_string(i), std::to_string(i)), 0);
  const uint64_t group = kdb_commit_group_joined();
  EXPECT_NE(put(nullptr, "bad", "failing"), 0);
  ASSERT_EQ(put(nullptr, "n10", "10"), 0);
  EXPECT_EQ(kdb_commit_group_joined(), group) << "one group throughout";
  EXPECT_EQ(g_meta_writes, 0) << "nothing committed before the turn ends";
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  EXPECT_EQ(g_meta_writes, 1) << "one LMDB commit for the turn";
  EXPECT_EQ(g_flushes, 0) << "and no flush";
  EXPECT_TRUE(kdb_commit_group_flushed(group));
  reopen_env();
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(get(nullptr, "n" + std::to_string(i)), std::to_string(i)) << i;
  EXPECT_EQ(get(nullptr, "bad"), kMissing);
}

// Everything after a grouped commit sees it as after an ordinary one.
TEST_F(CommitGroups, WhatFollowsACommitSeesItAndOlderSnapshotsDoNot) {
  Transaction* old = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &old, 0), 0);
  ASSERT_EQ(put(nullptr, "a", "1"), 0);
  EXPECT_EQ(get(nullptr, "a"), "1") << "a read without a transaction";
  ASSERT_EQ(put(nullptr, "b", "2"), 0);
  EXPECT_EQ(put(nullptr, "b", "3", KDB_NOOVERWRITE), KDB_KEYEXIST) << "a single write reads through the group";
  Transaction* fresh = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &fresh, 0), 0);
  EXPECT_EQ(get(fresh, "b"), "2") << "a transaction begun after the commit";
  EXPECT_EQ(get(old, "a"), kMissing) << "one begun before keeps its snapshot";
  EXPECT_EQ(put(old, "a", "x"), KDB_LOCK_DEADLOCK) << "and conflicts with the commit since";
  ASSERT_EQ(txn_commit(fresh, 0), 0);
  ASSERT_EQ(txn_abort(old), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(put(nullptr, "c", "3"), 0);
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  Datum k{}, d{};
  int seen = 0;
  while (c->get(&k, &d, KDB_NEXT) == 0) ++seen;
  EXPECT_EQ(seen, 3) << "a cursor step";
  c->close();
  ASSERT_EQ(kdb_end_commit_groups(), 0);
}

TEST_F(CommitGroups, FailedFlushLosesTheWholeGroupAndIsReported) {
  ASSERT_EQ(put(nullptr, "kept", "1"), 0);
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  ASSERT_EQ(put(nullptr, "a", "1"), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t, 0), 0);  // ends the group holding a: stored
  ASSERT_EQ(put(t, "b", "2"), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);
  ASSERT_EQ(put(nullptr, "c", "3"), 0);
  g_fail_flushes = true;
  EXPECT_NE(kdb_end_commit_groups(), 0);
  g_fail_flushes = false;
  EXPECT_EQ(get(nullptr, "b"), kMissing);
  EXPECT_EQ(get(nullptr, "c"), kMissing);
  EXPECT_EQ(get(nullptr, "a"), "1");

  // A group ended early, by a read, reports its failure at the turn's end.
  ASSERT_EQ(put(nullptr, "d", "4"), 0);
  g_fail_flushes = true;
  EXPECT_EQ(get(nullptr, "d"), kMissing);
  g_fail_flushes = false;
  EXPECT_NE(kdb_end_commit_groups(), 0);
  EXPECT_EQ(kdb_end_commit_groups(), 0) << "reported once";

  ASSERT_EQ(put(nullptr, "e", "5"), 0);
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  reopen_env();
  EXPECT_EQ(get(nullptr, "kept"), "1");
  EXPECT_EQ(get(nullptr, "e"), "5");
  EXPECT_EQ(get(nullptr, "c"), kMissing);
}

// A commit whose writes LMDB refuses halfway fails alone: the commits of
// its group before and after it are kept, and so is a transaction's commit
// of several records.
TEST_F(CommitGroups, CommitThatFailsInsideAGroupLeavesTheOthers) {
  // Begun first: a begin ends the group.
  Transaction *t1 = nullptr, *t2 = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t1, 0), 0);
  ASSERT_EQ(txn_begin(env, nullptr, &t2, 0), 0);
  ASSERT_EQ(put(t1, "b", "2"), 0);
  ASSERT_EQ(put(t1, "c", "3"), 0);
  ASSERT_EQ(put(t2, "e", "5"), 0);
  ASSERT_EQ(put(t2, "f", "fail"), 0);  // applied after e: e is in the group when f fails
  ASSERT_EQ(put(nullptr, "a", "1"), 0);
  const uint64_t group = kdb_commit_group_joined();
  ASSERT_EQ(txn_commit(t1, 0), 0);
  EXPECT_NE(txn_commit(t2, 0), 0);
  EXPECT_NE(put(nullptr, "g", "failing"), 0);
  ASSERT_EQ(put(nullptr, "h", "8"), 0);
  EXPECT_EQ(kdb_commit_group_joined(), group) << "one group throughout";
  EXPECT_EQ(get(nullptr, "c"), "3") << "read through the group";
  EXPECT_EQ(get(nullptr, "e"), kMissing);
  ASSERT_EQ(kdb_end_commit_groups(), 0);
  EXPECT_EQ(kdb_commit_group_status(group), 0);

  reopen_env();
  for (const char* k : {"a", "b", "c", "h"}) EXPECT_NE(get(nullptr, k), kMissing) << k;
  for (const char* k : {"e", "f", "g"}) EXPECT_EQ(get(nullptr, k), kMissing) << k;
}

// When the others cannot be applied again either, their group is lost and
// reported as a failed flush is.
TEST_F(CommitGroups, GroupThatCannotBeRebuiltIsLostAndReported) {
  ASSERT_EQ(put(nullptr, "a", "1"), 0);
  const uint64_t group = kdb_commit_group_joined();
  g_fail_puts = 2;  // the next write, then a's write applied again
  EXPECT_NE(put(nullptr, "b", "2"), 0);
  EXPECT_EQ(g_fail_puts, 0);
  EXPECT_NE(kdb_commit_group_status(group), 0);
  EXPECT_EQ(get(nullptr, "a"), kMissing);
  ASSERT_EQ(put(nullptr, "c", "3"), 0) << "a new group after the lost one";
  EXPECT_NE(kdb_end_commit_groups(), 0);
  EXPECT_EQ(kdb_end_commit_groups(), 0) << "reported once";
  reopen_env();
  EXPECT_EQ(get(nullptr, "a"), kMissing);
  EXPECT_EQ(get(nullptr, "c"), "3");
}

}  // namespace
}  // namespace store_test
