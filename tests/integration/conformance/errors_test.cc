// Errors that depend on handle lifetimes and limits: dead transactions,
// cursors whose transaction ended, handles of another environment, keys
// past the store's limit. Both ways must refuse alike.
#include <cerrno>

#include "backends.h"

namespace kestrune::conformance {
namespace {

using Errors = Scenario;

// The largest user key the store takes (LMDB's 511 less its 4-byte prefix).
constexpr size_t kMaxKey = 507;

TEST_P(Errors, KeysPastTheLimitAreRefused) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  // A second database, because the limit on data length tested below is one for sorted duplicates,
  // which db does not have.
  Database* dups = open_db(KDB_BTREE, KDB_DUPSORT, "-dups");
  ASSERT_NE(dups, nullptr);
  // Both sides of the edge: 507 bytes must be stored and found again, 508 must be refused.
  std::string longest(kMaxKey, 'k'), too_long(kMaxKey + 1, 'k'), v;
  EXPECT_EQ(put(db, nullptr, longest, "v"), 0);
  EXPECT_EQ(get(db, nullptr, longest, &v), 0);
  EXPECT_EQ(put(db, nullptr, too_long, "v"), EINVAL) << "a key one byte too long";
  // Sorted duplicates are LMDB keys of their own, without our prefix.
  EXPECT_EQ(put(dups, nullptr, "k", std::string(511, 'd')), 0);
  // The key is a single byte here, so the refusal can only be about the data.
  EXPECT_EQ(put(dups, nullptr, "k", std::string(512, 'd')), EINVAL) << "sorted duplicate data past LMDB's limit";
}

TEST_P(Errors, ATransactionOfAClosedEnvironmentIsDead) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  Environment* other = nullptr;
  ASSERT_EQ(backend_->create(&other), 0);
  ASSERT_EQ(other->open(backend_->home().c_str(), kEnvFlags, 0), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(other, nullptr, &t, 0), 0);
  Transaction* child = nullptr;
  ASSERT_EQ(txn_begin(other, t, &child, 0), 0);
  // Closed with t and its nested child still running, which is what makes both of them dead.
  ASSERT_EQ(other->close(0), 0);
  // The commit fails and yet releases both handles, so neither t nor child may be used after this
  // line.
  EXPECT_EQ(txn_commit(t, 0), EINVAL) << "dead: only commit or abort frees it, and its nested one with it";
  std::string v;
  EXPECT_EQ(put(db, nullptr, "k", "v"), 0) << "the environment still open is unharmed";
}

TEST_P(Errors, HandlesOfAnotherEnvironmentAreRefused) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  Environment* other = nullptr;
  ASSERT_EQ(backend_->create(&other), 0);
  // The same home as env_, so both see the same data. The refusals below go by the environment a
  // handle belongs to, not by the files behind it.
  ASSERT_EQ(other->open(backend_->home().c_str(), kEnvFlags, 0), 0);
  Transaction* foreign = nullptr;
  ASSERT_EQ(txn_begin(other, nullptr, &foreign, 0), 0);
  EXPECT_EQ(put(db, foreign, "k", "v"), EINVAL) << "a transaction of another environment";
  Transaction* nested = nullptr;
  EXPECT_EQ(txn_begin(env_, foreign, &nested, 0), EINVAL) << "a parent of another environment";
  EXPECT_EQ(nested, nullptr);
  // The refused calls have left foreign alive, so its abort answers 0. It must come before other
  // closes: a transaction that outlives its environment is dead and would answer EINVAL.
  EXPECT_EQ(txn_abort(foreign), 0);
  EXPECT_EQ(other->close(0), 0);
}

TEST_P(Errors, CursorsOutliveTheirTransactionOnlyToBeRefused) {
  Database* db = open_db(KDB_BTREE);
  Database* index = open_db(KDB_BTREE, KDB_DUPSORT, "-index");
  ASSERT_TRUE(db != nullptr && index != nullptr);
  ASSERT_EQ(put(db, nullptr, "i1", "x"), 0);
  ASSERT_EQ(put(index, nullptr, "red", "i1"), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(index->cursor(t, &c, 0), 0);
  std::string red = "red";
  Datum k = datum(red), d{};
  // Gives the cursor a place first, so that the refusals below come from the ended transaction and
  // not from a cursor that stands nowhere.
  ASSERT_EQ(c->get(&k, &d, KDB_SET), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);

  Datum nk{}, nd{};
  EXPECT_EQ(c->get(&nk, &nd, KDB_NEXT), EINVAL) << "its transaction ended";
  // The list is well formed and the records would join, "red" leading to "i1" in db. Only the
  // ended transaction behind c is wrong.
  Cursor* list[] = {c, nullptr};
  Cursor* join = nullptr;
  EXPECT_EQ(db->join(list, &join, 0), EINVAL) << "a join never uses such a cursor";
  EXPECT_EQ(join, nullptr);
  // Ending a transaction does not free its cursors, so the test still owns c. Closing a database
  // differs: its cursors go with it.
  EXPECT_EQ(c->close(), 0) << "closing it still works";
}

KESTRUNE_BOTH_BACKENDS(Errors);

}  // namespace
}  // namespace kestrune::conformance
