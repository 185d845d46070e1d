// Ending transactions in every order, live and dead: commit, abort, the
// parent's ending, environment and database close. Whatever order the
// handles end in, no handle that is left may reach memory that an earlier
// ending freed. Between endings a fresh environment family is made so that
// freed memory is reused (in release builds a stale pointer then crashes;
// under AddressSanitizer it is reported at once).
#include <string>
#include <vector>

#include "store_fixture.h"

namespace store_test {
namespace {

enum class End { kCommit, kAbort };

struct Ending {
  int level;  // 0 is the top-level transaction
  End how;
};

struct FamilyCase {
  const char* name;
  int depth;  // number of transactions in the family
  std::vector<Ending> endings;  // each names a level still open
};

std::string describe(const FamilyCase& c) { return c.name; }

const FamilyCase kDeadFamilies[] = {
    {"DeadChildCommittedThenParentAborted", 2, {{1, End::kCommit}, {0, End::kAbort}}},
    {"DeadChildAbortedThenParentAborted", 2, {{1, End::kAbort}, {0, End::kAbort}}},
    {"DeadChildCommittedThenParentCommitted", 2, {{1, End::kCommit}, {0, End::kCommit}}},
    {"DeadParentCommittedTakesChild", 2, {{0, End::kCommit}}},
    {"DeadParentAbortedTakesChild", 2, {{0, End::kAbort}}},
    {"DeadInnermostFirstOfThree", 3, {{2, End::kCommit}, {1, End::kCommit}, {0, End::kAbort}}},
    {"DeadMiddleTakesInnermost", 3, {{1, End::kAbort}, {0, End::kCommit}}},
    {"DeadInnermostThenRootOfFour", 4, {{3, End::kAbort}, {0, End::kAbort}}},
    {"DeadMiddleCommittedOfFour", 4, {{2, End::kCommit}, {1, End::kAbort}, {0, End::kCommit}}},
};

class DeadFamily : public StoreTest, public testing::WithParamInterface<FamilyCase> {
 protected:
  // A second environment on its own home, opened and given a family, so
  // that the allocator hands out the memory that endings just freed.
  void churn() {
    Environment* other = nullptr;
    ASSERT_EQ(db_env_create(&other, 0), 0);
    other->set_errfile(nullptr);
    ASSERT_EQ(other->open(other_home.c_str(), KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC, 0), 0);
    Transaction* t = nullptr;
    Transaction* c = nullptr;
    ASSERT_EQ(txn_begin(other, nullptr, &t, 0), 0);
    ASSERT_EQ(txn_begin(other, t, &c, 0), 0);
    keep.push_back({other, t});
  }
  void TearDown() override {
    for (auto& [other, t] : keep) {
      EXPECT_EQ(txn_commit(t, 0), 0);
      EXPECT_EQ(other->close(0), 0);
    }
    StoreTest::TearDown();
  }
  TempHome other_home;
  std::vector<std::pair<Environment*, Transaction*>> keep;
};

TEST_P(DeadFamily, EndingsAfterEnvironmentCloseAnswerEinvalAndFreeNothingTwice) {
  const FamilyCase& c = GetParam();
  Database* db = open_db("f.db", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  std::vector<Transaction*> family;
  for (int level = 0; level < c.depth; ++level) {
    Transaction* t = nullptr;
    ASSERT_EQ(txn_begin(env, level == 0 ? nullptr : family.back(), &t, 0), 0);
    family.push_back(t);
  }
  EXPECT_EQ(put(db, family.back(), "k", "v"), 0);
  ASSERT_EQ(env->close(0), 0);
  env = nullptr;

  int open_levels = c.depth;
  for (const Ending& e : c.endings) {
    ASSERT_LT(e.level, open_levels) << "the case ends a handle freed with its parent";
    churn();
    Transaction* t = family[static_cast<size_t>(e.level)];
    int rc = e.how == End::kCommit ? txn_commit(t, 0) : txn_abort(t);
    EXPECT_EQ(rc, EINVAL) << "level " << e.level;
    open_levels = e.level;
  }
  EXPECT_EQ(open_levels, 0) << "the case leaves handles open";
}

INSTANTIATE_TEST_SUITE_P(Orders, DeadFamily, testing::ValuesIn(kDeadFamilies),
                         [](const auto& info) { return describe(info.param); });

class TxnLifetime : public StoreTest {};

// A live family ended from the middle: the parent stays usable and its
// later nested transactions work, at every depth.
TEST_F(TxnLifetime, LiveMiddleEndingsLeaveTheParentUsable) {
  Database* db = open_db("f.db", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  for (End how : {End::kCommit, End::kAbort}) {
    Transaction *t = nullptr, *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(txn_begin(env, nullptr, &t, 0), 0);
    ASSERT_EQ(txn_begin(env, t, &a, 0), 0);
    ASSERT_EQ(txn_begin(env, a, &b, 0), 0);
    ASSERT_EQ(txn_begin(env, b, &c, 0), 0);
    EXPECT_EQ(put(db, c, "deep", "1"), 0);
    EXPECT_EQ(put(db, a, "a", "1"), EINVAL) << "a nested transaction is in charge";
    EXPECT_EQ(how == End::kCommit ? txn_commit(b, 0) : txn_abort(b), 0);  // takes c with it
    EXPECT_EQ(put(db, a, "a", "1"), 0);
    Transaction* again = nullptr;
    ASSERT_EQ(txn_begin(env, a, &again, 0), 0);
    EXPECT_EQ(txn_abort(again), 0);
    EXPECT_EQ(txn_commit(t, 0), 0);
    int ret = 0;
    EXPECT_EQ(get(db, nullptr, "deep", &ret), how == End::kCommit ? "1" : "");
    EXPECT_EQ(del(db, nullptr, "a"), 0);
    (void)del(db, nullptr, "deep");
  }
}

// A commit refused for its flags still ends the handle; a dead child
// refused that way must not stay linked to its parent.
TEST_F(TxnLifetime, DeadChildCommitWithBadFlagsThenParentAbort) {
  Transaction *t = nullptr, *c = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t, 0), 0);
  ASSERT_EQ(txn_begin(env, t, &c, 0), 0);
  ASSERT_EQ(env->close(0), 0);
  env = nullptr;
  EXPECT_EQ(txn_commit(c, 0x80000000u), EINVAL);
  open_env();
  Transaction* fresh = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &fresh, 0), 0);
  EXPECT_EQ(txn_abort(t), EINVAL);
  EXPECT_EQ(txn_commit(fresh, 0), 0);
}

// Closing a database, or the environment, with nested transactions open
// that wrote to it and with cursors open in them.
TEST_F(TxnLifetime, DatabaseCloseWithNestedWritersAndCursors) {
  Database* db = open_db("f.db", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  Transaction *t = nullptr, *c = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t, 0), 0);
  ASSERT_EQ(txn_begin(env, t, &c, 0), 0);
  EXPECT_EQ(put(db, c, "k", "v"), 0);
  Cursor* in_child = nullptr;
  ASSERT_EQ(db->cursor(c, &in_child, 0), 0);
  ASSERT_EQ(db->close(0), 0);  // ends the cursor too
  EXPECT_EQ(txn_commit(c, 0), 0);
  EXPECT_EQ(txn_commit(t, 0), 0);
  db = open_db("f.db", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(get(db, nullptr, "k"), "v");
  db->close(0);
}

// Cursors that outlive their transaction's ending, by the parent's commit
// or abort, or by the environment's death: every use answers EINVAL, and
// joins refuse them.
TEST_F(TxnLifetime, CursorsOfEndedNestedTransactionsAnswerEinval) {
  Database* db = open_db("f.db", KDB_BTREE, KDB_DUPSORT);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  for (End how : {End::kCommit, End::kAbort}) {
    Transaction *t = nullptr, *c = nullptr;
    ASSERT_EQ(txn_begin(env, nullptr, &t, 0), 0);
    ASSERT_EQ(txn_begin(env, t, &c, 0), 0);
    Cursor* cur = nullptr;
    ASSERT_EQ(db->cursor(c, &cur, 0), 0);
    const std::string key = "k";
    Datum k = in(key), d{};
    ASSERT_EQ(cur->get(&k, &d, KDB_SET), 0);
    EXPECT_EQ(how == End::kCommit ? txn_commit(t, 0) : txn_abort(t), 0);
    EXPECT_EQ(cur->get(&k, &d, KDB_NEXT), EINVAL);
    uint32_t n = 0;
    EXPECT_EQ(cur->count(&n, 0), EINVAL);
    Cursor* list[] = {cur, nullptr};
    Cursor* joined = nullptr;
    EXPECT_EQ(db->join(list, &joined, 0), EINVAL);
    EXPECT_EQ(cur->close(), 0);
  }
  db->close(0);
}

// A join cursor keeps the cursors it was made from; closing them, or the
// database they belong to, leaves the join answering EINVAL, and closing
// the join afterwards frees them.
TEST_F(TxnLifetime, JoinOverClosedCursorsOfAClosedDatabase) {
  Database* primary = open_db("p.db", KDB_BTREE);
  Database* index = open_db("i.db", KDB_BTREE, KDB_DUPSORT);
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(put(primary, nullptr, "p1", "record"), 0);
  ASSERT_EQ(put(index, nullptr, "colour", "p1"), 0);
  for (bool close_database : {false, true}) {
    Cursor* part = nullptr;
    ASSERT_EQ(index->cursor(nullptr, &part, 0), 0);
    const std::string key = "colour";
    Datum k = in(key), d{};
    ASSERT_EQ(part->get(&k, &d, KDB_SET), 0);
    Cursor* list[] = {part, nullptr};
    Cursor* joined = nullptr;
    ASSERT_EQ(primary->join(list, &joined, 0), 0);
    Datum jk{}, jd{};
    EXPECT_EQ(joined->get(&jk, &jd, 0), 0);
    if (close_database) {
      ASSERT_EQ(index->close(0), 0);
      index = nullptr;
    } else {
      EXPECT_EQ(part->close(), 0);
    }
    EXPECT_EQ(joined->get(&jk, &jd, 0), EINVAL);
    EXPECT_EQ(joined->close(), 0);
  }
  primary->close(0);
}

}  // namespace
}  // namespace store_test
