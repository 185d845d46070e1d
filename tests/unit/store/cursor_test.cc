// Cursors over btree and hash databases: walking, searching, writing
// through the cursor, keeping position while others write, dup and count.
#include <map>

#include "store_fixture.h"

namespace store_test {
namespace {

// Runs the same cursor expectations on a btree and a hash database, so both must walk in key
// order. SetUp stores b, d, f and h, leaving gaps that the tests fill to see whether a cursor
// keeps its place. Most checks go through step, which moves the cursor and turns the outcome into
// a string: the key, or an exclamation mark and the code. Steps build on one another, since each
// starts from the position the previous one left.
class Cursors : public StoreTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db = open_db("c.db", GetParam());
    ASSERT_NE(db, nullptr);
    for (const char* k : {"b", "d", "f", "h"}) ASSERT_EQ(put(db, nullptr, k, std::string("v") + k), 0);
  }
  void TearDown() override {
    // Null when the open in SetUp failed or when a test has closed the database itself.
    if (db != nullptr) db->close(0);
    StoreTest::TearDown();
  }
  // The key the cursor lands on, or "!<code>".
  std::string step(Cursor* c, uint32_t op, const std::string& probe = "") {
    Datum key = in(probe), data{};
    int ret = c->get(&key, &data, op);
    // The mark keeps codes apart from keys, and the loops in InsideATransaction stop on it.
    if (ret != 0) return "!" + std::to_string(ret);
    return str(key);
  }
  Database* db = nullptr;
};

TEST_P(Cursors, WalksBothWaysAndSearches) {
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  Datum k{}, d{};
  EXPECT_EQ(c->get(&k, &d, KDB_CURRENT), EINVAL) << "unpositioned";
  struct Case {
    uint32_t op;
    std::string probe, want;
  } cases[] = {
      {KDB_FIRST, "", "b"},      {KDB_NEXT, "", "d"},        {KDB_NEXT, "", "f"},
      {KDB_CURRENT, "", "f"},    {KDB_PREV, "", "d"},        {KDB_LAST, "", "h"},
      {KDB_NEXT, "", "!-30901"}, {KDB_CURRENT, "", "h"},     {KDB_SET_RANGE, "e", "f"},
      {KDB_SET_RANGE, "z", "!-30901"}, {KDB_SET, "d", "d"}, {KDB_SET, "e", "!-30901"},
      {KDB_CURRENT, "", "d"},    {KDB_SET_RANGE, "", "b"},  {KDB_PREV, "", "!-30901"},
  };
  // Order matters, because a failed move keeps the old position: after KDB_LAST lands on h,
  // KDB_NEXT fails and KDB_CURRENT still gives h. Likewise the failed search for e leaves the
  // cursor on d. KDB_SET wants the exact key, while KDB_SET_RANGE takes the first key not below
  // the probe, so e finds f.
  for (const Case& cs : cases) EXPECT_EQ(step(c, cs.op, cs.probe), cs.want) << cs.op << " " << cs.probe;
  std::string kk = "f", right = "vf", wrong = "x";
  Datum key = in(kk), data = in(right);
  // KDB_GET_BOTH matches key and data together, so f with the wrong value is not found.
  EXPECT_EQ(c->get(&key, &data, KDB_GET_BOTH), 0);
  data = in(wrong);
  EXPECT_EQ(c->get(&key, &data, KDB_GET_BOTH), KDB_NOTFOUND);
  EXPECT_EQ(c->close(), 0);
}

TEST_P(Cursors, UnpositionedNextAndPrevStartAtTheEnds) {
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  EXPECT_EQ(step(c, KDB_NEXT), "b");
  Cursor* c2 = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c2, 0), 0);
  EXPECT_EQ(step(c2, KDB_PREV), "h");
  c->close();
  c2->close();
}

TEST_P(Cursors, DeleteThenCurrentIsKeyEmptyAndNextMovesOn) {
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  EXPECT_EQ(step(c, KDB_SET, "d"), "d");
  EXPECT_EQ(c->del(0), 0);
  Datum k{}, d{};
  EXPECT_EQ(c->get(&k, &d, KDB_CURRENT), KDB_KEYEMPTY);
  EXPECT_EQ(c->del(0), KDB_KEYEMPTY);
  // The cursor stays in the gap that d left: next is f, and going back from f gives b, since d is
  // gone.
  EXPECT_EQ(step(c, KDB_NEXT), "f");
  EXPECT_EQ(step(c, KDB_PREV), "b");
  int ret = 0;
  get(db, nullptr, "d", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
  c->close();
}

TEST_P(Cursors, KeepsPositionWhileOthersWrite) {
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  EXPECT_EQ(step(c, KDB_SET, "d"), "d");
  ASSERT_EQ(put(db, nullptr, "e", "ve"), 0);
  ASSERT_EQ(put(db, nullptr, "c", "vc"), 0);
  // The keys are now b, c, d, e and h, so from d the walk must give the new e and then skip the
  // deleted f.
  ASSERT_EQ(del(db, nullptr, "f"), 0);
  EXPECT_EQ(step(c, KDB_CURRENT), "d");
  EXPECT_EQ(step(c, KDB_NEXT), "e") << "a cursor without a transaction sees the latest commits";
  EXPECT_EQ(step(c, KDB_NEXT), "h");
  // Its own record deleted by someone else: CURRENT is empty, NEXT goes on.
  ASSERT_EQ(del(db, nullptr, "h"), 0);
  Datum k{}, d{};
  EXPECT_EQ(c->get(&k, &d, KDB_CURRENT), KDB_KEYEMPTY);
  // Even with its own record deleted, the cursor knows where h was and steps back to e.
  EXPECT_EQ(step(c, KDB_PREV), "e");
  c->close();
}

TEST_P(Cursors, PutThroughTheCursor) {
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  std::string k = "e", v = "ve";
  Datum key = in(k), data = in(v);
  ASSERT_EQ(c->put(&key, &data, KDB_KEYLAST), 0);
  // A put leaves the cursor on the record it wrote, so KDB_NEXT then reaches f, which the
  // KDB_CURRENT put below overwrites.
  EXPECT_EQ(step(c, KDB_CURRENT), "e");
  EXPECT_EQ(step(c, KDB_NEXT), "f");
  std::string nv = "replaced";
  data = in(nv);
  // A KDB_CURRENT put writes at the cursor's position, so the key passed in plays no part.
  Datum ignored{};
  ASSERT_EQ(c->put(&ignored, &data, KDB_CURRENT), 0);
  EXPECT_EQ(get(db, nullptr, "f"), "replaced");
  std::string dk = "b";
  key = in(dk);
  data = in(v);
  EXPECT_EQ(c->put(&key, &data, KDB_NOOVERWRITE), KDB_KEYEXIST);
  EXPECT_EQ(c->put(&key, &data, KDB_AFTER), EINVAL) << "only for duplicates and renumbered records";
  // A cursor put needs an operation that says where to write; 0 is refused.
  EXPECT_EQ(c->put(&key, &data, 0), EINVAL);
  c->close();
}

TEST_P(Cursors, InsideATransaction) {
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t, 0), 0);
  ASSERT_EQ(put(db, t, "c", "mine"), 0);
  ASSERT_EQ(del(db, t, "f"), 0);
  ASSERT_EQ(put(db, nullptr, "g", "later"), 0);  // after t's snapshot
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(t, &c, 0), 0);
  std::string seen;
  for (std::string k = step(c, KDB_FIRST); k[0] != '!'; k = step(c, KDB_NEXT)) seen += k;
  // The transaction's own view: its new c is there, its deleted f is not, and g, committed outside
  // after the snapshot, stays hidden.
  EXPECT_EQ(seen, "bcdh");
  seen.clear();
  for (std::string k = step(c, KDB_LAST); k[0] != '!'; k = step(c, KDB_PREV)) seen += k;
  EXPECT_EQ(seen, "hdcb");
  std::string k = "a", v = "va";
  Datum key = in(k), data = in(v);
  ASSERT_EQ(c->put(&key, &data, KDB_KEYFIRST), 0);
  EXPECT_EQ(step(c, KDB_FIRST), "a");
  c->close();
  ASSERT_EQ(txn_commit(t, 0), 0);
  EXPECT_EQ(get(db, nullptr, "a"), "va");
  EXPECT_EQ(get(db, nullptr, "c"), "mine");
}

TEST_P(Cursors, DupKeepsOrDropsThePosition) {
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  EXPECT_EQ(step(c, KDB_SET, "f"), "f");
  Cursor* same = nullptr;
  Cursor* fresh = nullptr;
  // KDB_POSITION copies the place on f; with 0 the duplicate starts unpositioned, so reading the
  // current record and counting both answer EINVAL.
  ASSERT_EQ(c->dup(&same, KDB_POSITION), 0);
  ASSERT_EQ(c->dup(&fresh, 0), 0);
  EXPECT_EQ(step(same, KDB_CURRENT), "f");
  Datum k{}, d{};
  EXPECT_EQ(fresh->get(&k, &d, KDB_CURRENT), EINVAL);
  uint32_t n = 0;
  EXPECT_EQ(same->count(&n, 0), 0);
  // count gives the number of records under the current key, which is one without duplicates.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(fresh->count(&n, 0), EINVAL);
  EXPECT_EQ(c->close(), 0);
  EXPECT_EQ(step(same, KDB_NEXT), "h") << "a duplicate outlives the original";
  same->close();
  fresh->close();
}

TEST_P(Cursors, ClosingTheDatabaseEndsItsCursors) {
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  Cursor* c2 = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c2, 0), 0);
  db->close(0);  // frees both cursors; ASan checks nothing leaks
  // Keeps TearDown from closing the freed handle a second time.
  db = nullptr;
}

INSTANTIATE_TEST_SUITE_P(BtreeAndHash, Cursors, testing::Values(KDB_BTREE, KDB_HASH));

}  // namespace
}  // namespace store_test
