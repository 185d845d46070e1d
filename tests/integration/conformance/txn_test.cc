// Transactions: commit, abort, snapshot isolation, nesting and write
// conflicts.
#include <cerrno>

#include "backends.h"

namespace kestrune::conformance {
namespace {

using Transactions = Scenario;

// Both final reads pass no transaction, so they see only what was committed. The commit and the
// abort each end the transaction t points to, which is why t is begun anew before it is used
// again.
TEST_P(Transactions, CommitKeepsAndAbortDiscards) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
  ASSERT_EQ(put(db, t, "kept", "1"), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);
  ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
  ASSERT_EQ(put(db, t, "dropped", "1"), 0);
  std::string v;
  EXPECT_EQ(get(db, t, "dropped", &v), 0) << "a transaction reads its own writes";
  ASSERT_EQ(txn_abort(t), 0);
  EXPECT_EQ(get(db, nullptr, "kept", &v), 0);
  EXPECT_EQ(get(db, nullptr, "dropped", &v), KDB_NOTFOUND);
}

TEST_P(Transactions, SnapshotIsolation) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "before"), 0);
  Transaction* reader = nullptr;
  Transaction* writer = nullptr;
  // The reader has to begin before the writer commits. It makes no read until after that commit,
  // so the old value it then gets shows that the snapshot dates from txn_begin and not from the
  // first read.
  ASSERT_EQ(txn_begin(env_, nullptr, &reader, 0), 0);
  ASSERT_EQ(txn_begin(env_, nullptr, &writer, 0), 0);
  ASSERT_EQ(put(db, writer, "k", "after"), 0);
  ASSERT_EQ(put(db, writer, "new", "x"), 0);
  std::string v;
  ASSERT_EQ(get(db, nullptr, "k", &v), 0);
  EXPECT_EQ(v, "before") << "uncommitted writes are invisible outside";
  ASSERT_EQ(txn_commit(writer, 0), 0);
  ASSERT_EQ(get(db, reader, "k", &v), 0);
  EXPECT_EQ(v, "before") << "a transaction reads the state as of its begin";
  EXPECT_EQ(get(db, reader, "new", &v), KDB_NOTFOUND);
  // The reader wrote nothing, so its commit succeeds although k has changed since it began.
  ASSERT_EQ(txn_commit(reader, 0), 0);
  ASSERT_EQ(get(db, nullptr, "k", &v), 0);
  EXPECT_EQ(v, "after");
}

TEST_P(Transactions, NestedTransactionsEndWithTheirParent) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  Transaction* parent = nullptr;
  Transaction* child = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &parent, 0), 0);
  ASSERT_EQ(txn_begin(env_, parent, &child, 0), 0);
  ASSERT_EQ(put(db, child, "from child", "1"), 0);
  ASSERT_EQ(txn_commit(child, 0), 0);
  std::string v;
  EXPECT_EQ(get(db, parent, "from child", &v), 0) << "a committed child's writes belong to the parent";
  ASSERT_EQ(txn_abort(parent), 0);
  EXPECT_EQ(get(db, nullptr, "from child", &v), KDB_NOTFOUND) << "and go with the parent's abort";

  // The second half turns the roles round: the child aborts and the parent commits. The put after
  // the child's abort shows that the parent is still usable once its child has ended.
  ASSERT_EQ(txn_begin(env_, nullptr, &parent, 0), 0);
  ASSERT_EQ(txn_begin(env_, parent, &child, 0), 0);
  ASSERT_EQ(put(db, child, "aborted child", "1"), 0);
  ASSERT_EQ(txn_abort(child), 0);
  ASSERT_EQ(put(db, parent, "parent", "1"), 0);
  ASSERT_EQ(txn_commit(parent, 0), 0);
  EXPECT_EQ(get(db, nullptr, "aborted child", &v), KDB_NOTFOUND);
  EXPECT_EQ(get(db, nullptr, "parent", &v), 0);
}

// Everything runs on one thread, so a put that waited for the other transaction would hang the
// test: a commits only after b's put has returned. The conflict must therefore come back as an
// error, and the loser is aborted.
TEST_P(Transactions, WriteConflictsFailAtOnce) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "0"), 0);
  Transaction* a = nullptr;
  Transaction* b = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &a, 0), 0);
  ASSERT_EQ(txn_begin(env_, nullptr, &b, 0), 0);
  ASSERT_EQ(put(db, a, "k", "a"), 0);
  EXPECT_EQ(put(db, b, "k", "b"), KDB_LOCK_DEADLOCK) << "another live transaction wrote k";
  ASSERT_EQ(txn_abort(b), 0);
  ASSERT_EQ(txn_commit(a, 0), 0);

  // Here b has neither read nor written k when the outside put commits. Its own put is refused all
  // the same, because the conflict is measured from b's begin.
  ASSERT_EQ(txn_begin(env_, nullptr, &b, 0), 0);
  ASSERT_EQ(put(db, nullptr, "k", "outside"), 0);  // committed after b began
  EXPECT_EQ(put(db, b, "k", "b"), KDB_LOCK_DEADLOCK) << "a commit made after b began";
  ASSERT_EQ(txn_abort(b), 0);
  std::string v;
  ASSERT_EQ(get(db, nullptr, "k", &v), 0);
  EXPECT_EQ(v, "outside");
}

TEST_P(Transactions, CursorsInsideATransactionSeeItsWrites) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "a", "1"), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
  ASSERT_EQ(put(db, t, "b", "2"), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(t, &c, 0), 0);
  std::vector<std::string> seen;
  Datum k{}, d{};
  while (c->get(&k, &d, KDB_NEXT) == 0) seen.push_back(text(k));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // The cursor was opened in t, so it is closed before t ends.
  EXPECT_EQ(c->close(), 0);
  ASSERT_EQ(txn_abort(t), 0);
}

KESTRUNE_BOTH_BACKENDS(Transactions);

}  // namespace
}  // namespace kestrune::conformance
