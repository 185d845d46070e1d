// Transactions: snapshot isolation, first writer wins at once, nesting and
// dead transactions.
#include <cstdio>
#include <string>

#include "store_fixture.h"

namespace store_test {
namespace {

// Runs overlapping and nested transactions against one B-tree database and checks the return code
// of each step and what each party can read. SetUp opens the database in the base fixture's
// environment, and TearDown closes it before the base takes that environment down. A put or del
// given nullptr instead of a transaction is a single operation that takes effect at once, so the
// tests use it as the outside writer, and a get with nullptr as the outside observer.
class Txn : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db = open_db("t.db", KDB_BTREE);
    ASSERT_NE(db, nullptr);
  }
  // GoogleTest calls TearDown even after a fatal failure in SetUp, so db can still be null here.
  void TearDown() override {
    if (db != nullptr) db->close(0);
    StoreTest::TearDown();
  }
  // ASSERT macros need a void function, so a failed begin is only recorded here and the caller
  // goes on with what txn_begin left in t, which starts as null.
  Transaction* begin(Transaction* parent = nullptr) {
    Transaction* t = nullptr;
    EXPECT_EQ(txn_begin(env, parent, &t, 0), 0);
    return t;
  }
  Database* db = nullptr;
};

TEST_F(Txn, ReadsSeeTheSnapshotPlusOwnWrites) {
  ASSERT_EQ(put(db, nullptr, "a", "1"), 0);
  ASSERT_EQ(put(db, nullptr, "z", "old"), 0);
  Transaction* t1 = begin();
  ASSERT_EQ(put(db, nullptr, "a", "2"), 0);  // committed after t1 began
  ASSERT_EQ(put(db, nullptr, "b", "new"), 0);
  EXPECT_EQ(get(db, t1, "a"), "1");
  int ret = 0;
  get(db, t1, "b", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
  ASSERT_EQ(put(db, t1, "c", "mine"), 0);
  EXPECT_EQ(get(db, t1, "c"), "mine");
  get(db, nullptr, "c", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND) << "uncommitted writes stay private";
  EXPECT_EQ(del(db, t1, "a"), KDB_LOCK_DEADLOCK) << "a was committed after t1 began";
  // Unlike "a", the key "z" has not been committed to since t1 began, so this delete is accepted.
  // It hides "z" from t1 alone: the read outside still finds "old".
  EXPECT_EQ(del(db, t1, "z"), 0);
  get(db, t1, "z", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
  EXPECT_EQ(get(db, nullptr, "z"), "old");
  EXPECT_EQ(txn_commit(t1, 0), 0);
  EXPECT_EQ(get(db, nullptr, "c"), "mine");
}

TEST_F(Txn, FirstWriterWinsWithoutWaiting) {
  Transaction* t1 = begin();
  Transaction* t2 = begin();
  EXPECT_EQ(put(db, t1, "k", "one"), 0);
  EXPECT_EQ(put(db, t2, "k", "two"), KDB_LOCK_DEADLOCK);
  EXPECT_EQ(put(db, nullptr, "k", "auto"), KDB_LOCK_DEADLOCK) << "a single-operation write conflicts too";
  // A refused write does not end t2. It can still write a key nobody else touched, and that write
  // is then discarded by the abort below.
  EXPECT_EQ(put(db, t2, "other", "fine"), 0);
  EXPECT_EQ(txn_commit(t1, 0), 0);
  // t2 began before t1's commit: writing what t1 wrote still conflicts.
  EXPECT_EQ(put(db, t2, "k", "two"), KDB_LOCK_DEADLOCK);
  EXPECT_EQ(txn_abort(t2), 0);
  // A transaction begun after the commit may write it.
  Transaction* t3 = begin();
  EXPECT_EQ(put(db, t3, "k", "three"), 0);
  EXPECT_EQ(txn_commit(t3, 0), 0);
  EXPECT_EQ(get(db, nullptr, "k"), "three");
  int ret = 0;
  get(db, nullptr, "other", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND) << "the aborted transaction left nothing";
}

TEST_F(Txn, ConflictsAreReportedUnderTheirVerboseCategory) {
  std::FILE* errs = std::tmpfile();
  env->set_errfile(errs);
  Transaction* t1 = begin();
  Transaction* t2 = begin();
  EXPECT_EQ(put(db, t1, "k", "one"), 0);
  // This conflict comes before the category is switched on and must print nothing. The exact
  // comparison at the end proves it: three refusals, two lines, the first while t1 is live and the
  // second after its commit.
  EXPECT_EQ(put(db, t2, "k", "quiet"), KDB_LOCK_DEADLOCK);
  ASSERT_EQ(env->set_verbose(KDB_VERB_CONFLICT, 1), 0);
  EXPECT_EQ(put(db, t2, "k", "two"), KDB_LOCK_DEADLOCK);
  EXPECT_EQ(txn_commit(t1, 0), 0);
  EXPECT_EQ(put(db, t2, "k", "two"), KDB_LOCK_DEADLOCK);
  EXPECT_EQ(txn_abort(t2), 0);
  std::fflush(errs);
  std::rewind(errs);
  std::string text;
  char line[256];
  while (std::fgets(line, sizeof line, errs) != nullptr) text += line;
  std::fclose(errs);
  // TearDown still closes the database and the environment, so the environment must let go of the
  // closed stream before then.
  env->set_errfile(nullptr);
  EXPECT_EQ(text,
            "conflict: a write to table 1 refused: another live transaction wrote it first\n"
            "conflict: a write to table 1 refused: a commit since this transaction began wrote it\n");
}

TEST_F(Txn, ManyOpenAtOnce) {
  std::vector<Transaction*> open;
  for (int i = 0; i < 200; ++i) {
    open.push_back(begin());
    // Each transaction writes its own key, so none of the 200 conflicts with another. Even ones
    // commit and odd ones abort, hence k0 is found and k1 is not.
    ASSERT_EQ(put(db, open.back(), "k" + std::to_string(i), "v"), 0);
  }
  for (size_t i = 0; i < open.size(); ++i) {
    ASSERT_EQ(i % 2 == 0 ? txn_commit(open[i], 0) : txn_abort(open[i]), 0);
  }
  EXPECT_EQ(get(db, nullptr, "k0"), "v");
  int ret = 0;
  get(db, nullptr, "k1", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
}

TEST_F(Txn, NestedCommitAndAbort) {
  Transaction* outer = begin();
  ASSERT_EQ(put(db, outer, "o", "outer"), 0);
  Transaction* inner = begin(outer);
  EXPECT_EQ(get(db, inner, "o"), "outer") << "a child reads its parent's writes";
  ASSERT_EQ(put(db, inner, "i", "inner"), 0);
  EXPECT_EQ(put(db, outer, "x", "y"), EINVAL) << "the parent waits for its child";
  EXPECT_EQ(txn_abort(inner), 0);
  int ret = 0;
  get(db, outer, "i", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
  inner = begin(outer);
  Transaction* deepest = begin(inner);
  // The write climbs one level with each commit: from deepest to inner, from inner to outer, and
  // to outside readers only when outer commits.
  ASSERT_EQ(put(db, deepest, "d", "deep"), 0);
  EXPECT_EQ(txn_commit(deepest, 0), 0);
  EXPECT_EQ(get(db, inner, "d"), "deep");
  EXPECT_EQ(txn_commit(inner, 0), 0);
  get(db, nullptr, "d", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND) << "nothing is visible before the top-level commit";
  EXPECT_EQ(txn_commit(outer, 0), 0);
  EXPECT_EQ(get(db, nullptr, "d"), "deep");
  EXPECT_EQ(get(db, nullptr, "o"), "outer");
}

TEST_F(Txn, ParentCommitTakesOpenChildrenWithIt) {
  Transaction* outer = begin();
  Transaction* inner = begin(outer);
  ASSERT_EQ(put(db, inner, "k", "child"), 0);
  EXPECT_EQ(txn_commit(outer, 0), 0);  // frees inner too
  EXPECT_EQ(get(db, nullptr, "k"), "child");
  // Ending outer also ended inner, so both variables hold dead handles here and are given new ones
  // before the abort half of the test.
  outer = begin();
  inner = begin(outer);
  ASSERT_EQ(put(db, inner, "k2", "child"), 0);
  EXPECT_EQ(txn_abort(outer), 0);
  int ret = 0;
  get(db, nullptr, "k2", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
}

TEST_F(Txn, CursorOutlivesItsTransactionAsEinval) {
  Transaction* t = begin();
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(t, &c, 0), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);
  Datum k{}, d{};
  EXPECT_EQ(c->get(&k, &d, KDB_FIRST), EINVAL);
  // The commit ends the cursor's use but not its handle, which the caller still has to close.
  EXPECT_EQ(c->close(), 0);
}

TEST_F(Txn, BadFlagsAndForeignHandles) {
  Transaction* t = nullptr;
  EXPECT_EQ(txn_begin(env, nullptr, &t, 0x100), EINVAL);
  t = begin();
  // A refused commit still consumes the handle, so t must not be ended again; it is reset before
  // the next begin.
  EXPECT_EQ(txn_commit(t, 0x100), EINVAL) << "freed all the same";
  t = nullptr;
  EXPECT_EQ(txn_begin(env, nullptr, &t, KDB_TXN_NOSYNC | KDB_TXN_NOWAIT), 0);
  ASSERT_EQ(put(db, t, "k", "v"), 0);
  EXPECT_EQ(txn_commit(t, KDB_TXN_NOSYNC), 0);
}

}  // namespace
}  // namespace store_test
