// A disk that refuses the write of a meta page (as a full copy-on-write
// file system does): LMDB marks its environment fatal; the store answers
// ENOSPC for that commit, keeps every earlier commit, and reopens LMDB so
// that reads and writes go on, once no snapshot of the old environment is
// live.
//
// This executable defines pwrite, which LMDB's calls then reach first; it
// fails writes into the two meta pages while armed.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "lock_probe.h"
#include "store_fixture.h"

namespace {

std::atomic<bool> g_refuse_meta_writes{false};

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static Pwrite real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite"));
  // LMDB's meta pages are the first two pages; data pages come after.
  if (g_refuse_meta_writes && offset < 2 * static_cast<off_t>(sysconf(_SC_PAGESIZE))) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, count, offset);
}

namespace store_test {
namespace {

class FailedMetaWrite : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db = open_db("m.db", KDB_BTREE);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(put(db, nullptr, "kept", "1"), 0);
  }
  void TearDown() override {
    g_refuse_meta_writes = false;
    if (db != nullptr) db->close(0);
    StoreTest::TearDown();
  }
  // One commit whose meta page write fails.
  void fail_one_commit() {
    g_refuse_meta_writes = true;
    EXPECT_EQ(put(db, nullptr, "lost", "x"), ENOSPC);
    g_refuse_meta_writes = false;
  }
  Database* db = nullptr;
};

TEST_F(FailedMetaWrite, StoreReopensAndKeepsExactlyWhatWasAcknowledged) {
  fail_one_commit();
  EXPECT_EQ(get(db, nullptr, "kept"), "1");
  int ret = 0;
  get(db, nullptr, "lost", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
  EXPECT_EQ(put(db, nullptr, "after", "2"), 0);
  // The reopen closed the old environment's lock file, and with it every
  // lock the process held there.
  EXPECT_TRUE(lock_file_held_for_others(home.path()));

  db->close(0);
  db = nullptr;
  reopen_env();
  db = open_db("m.db", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(get(db, nullptr, "kept"), "1");
  EXPECT_EQ(get(db, nullptr, "after"), "2");
  get(db, nullptr, "lost", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
}

TEST_F(FailedMetaWrite, LiveSnapshotsHoldTheReopenBackUntilTheyEnd) {
  Transaction* reader = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &reader, 0), 0);
  fail_one_commit();
  EXPECT_EQ(put(db, nullptr, "blocked", "x"), KDB_RUNRECOVERY);
  EXPECT_EQ(get(db, reader, "kept"), "1") << "the snapshot itself still reads";
  EXPECT_EQ(txn_abort(reader), 0);
  EXPECT_EQ(put(db, nullptr, "after", "2"), 0);
  EXPECT_EQ(get(db, nullptr, "after"), "2");
}

// Reads and cursor steps without a transaction keep their snapshot
// between calls; those of the thread that meets the failed environment are
// given back for the reopen, and their next read sees the new one.
TEST_F(FailedMetaWrite, SnapshotsKeptBetweenReadsDoNotHoldTheReopenBack) {
  EXPECT_EQ(get(db, nullptr, "kept"), "1");
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  Datum k{}, d{};
  ASSERT_EQ(c->get(&k, &d, KDB_FIRST), 0);
  fail_one_commit();
  EXPECT_EQ(put(db, nullptr, "after", "2"), 0);
  EXPECT_EQ(get(db, nullptr, "after"), "2");
  // The cursor stood on "kept"; the record written since lies before it.
  EXPECT_EQ(c->get(&k, &d, KDB_NEXT), KDB_NOTFOUND);
  ASSERT_EQ(c->get(&k, &d, KDB_PREV), 0);
  EXPECT_EQ(str(k), "after");
  c->close();
}

TEST_F(FailedMetaWrite, FailedRemoveLeavesTheDatabaseUsable) {
  Database* remover = nullptr;
  ASSERT_EQ(db_create(&remover, env, 0), 0);
  g_refuse_meta_writes = true;
  EXPECT_EQ(remover->remove("m.db", nullptr, 0), ENOSPC);
  g_refuse_meta_writes = false;
  EXPECT_EQ(get(db, nullptr, "kept"), "1") << "an open handle still reads";
  EXPECT_EQ(put(db, nullptr, "after", "2"), 0) << "and writes";

  db->close(0);
  db = open_db("m.db", KDB_BTREE, 0, nullptr, 0);
  ASSERT_NE(db, nullptr) << "the database is still in the catalog";
  EXPECT_EQ(get(db, nullptr, "after"), "2");
}

TEST_F(FailedMetaWrite, CatalogChangesAnswerRunRecoveryAfterARefusedCommit) {
  // The first call after the refused commit changes the catalog: it must
  // reopen LMDB itself rather than wait for a record write to do it.
  struct Case {
    const char* label;
    int (*change)(Environment* env);
  } cases[] = {
      {"open creating a database",
       [](Environment* env) {
         Database* made = nullptr;
         if (int rc = db_create(&made, env, 0); rc != 0) return rc;
         int rc = made->open("new.db", nullptr, KDB_BTREE, KDB_CREATE, 0);
         made->close(0);
         return rc;
       }},
      {"rename",
       [](Environment* env) {
         Database* handle = nullptr;
         if (int rc = db_create(&handle, env, 0); rc != 0) return rc;
         return handle->rename("new.db", nullptr, "renamed.db", 0);
       }},
      {"remove",
       [](Environment* env) {
         Database* handle = nullptr;
         if (int rc = db_create(&handle, env, 0); rc != 0) return rc;
         return handle->remove("renamed.db", nullptr, 0);
       }},
  };
  for (const Case& c : cases) {
    fail_one_commit();
    EXPECT_EQ(c.change(env), 0) << c.label;
  }
  EXPECT_EQ(get(db, nullptr, "kept"), "1");
  Database* gone = nullptr;
  ASSERT_EQ(db_create(&gone, env, 0), 0);
  EXPECT_EQ(gone->open("renamed.db", nullptr, KDB_BTREE, 0, 0), ENOENT) << "the removal holds";
  gone->close(0);
}

}  // namespace
}  // namespace store_test
