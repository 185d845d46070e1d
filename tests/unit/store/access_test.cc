// Record numbers, queues, duplicates and joins.
#include <set>
#include <vector>

#include "store_fixture.h"

namespace store_test {
namespace {

using Strings = std::vector<std::string>;

// Inserts pear, apple, fig and expects them back in sorted order, then walks the set with a
// cursor. The neighbouring keys "apples" and "nuts" show that moves and counts stop at the
// boundary of "fruit".
TEST_F(StoreTest, SortedDuplicates) {
  Database* db = open_db("d.db", KDB_BTREE, KDB_DUPSORT);
  ASSERT_NE(db, nullptr);
  EXPECT_NE(db->db_flags & KDB_DUPSORT, 0u);
  for (const char* v : {"pear", "apple", "fig"}) ASSERT_EQ(put(db, nullptr, "fruit", v), 0);
  ASSERT_EQ(put(db, nullptr, "nuts", "x"), 0);
  ASSERT_EQ(put(db, nullptr, "apples", "y"), 0);
  EXPECT_EQ(dups_of(db, nullptr, "fruit"), (Strings{"apple", "fig", "pear"}));
  EXPECT_EQ(get(db, nullptr, "fruit"), "apple") << "get answers the first duplicate";
  // The two flags refuse for different reasons: NODUPDATA because the pair fruit/fig exists,
  // NOOVERWRITE because the key exists, although "kiwi" would be a new duplicate.
  EXPECT_EQ(put(db, nullptr, "fruit", "fig", KDB_NODUPDATA), KDB_KEYEXIST);
  EXPECT_EQ(put(db, nullptr, "fruit", "kiwi", KDB_NOOVERWRITE), KDB_KEYEXIST);
  // Pins the longest item a sorted set accepts: 511 bytes go in, 512 are refused.
  std::string over(512, 'd'), limit(511, 'd');
  EXPECT_EQ(put(db, nullptr, "fruit", over), EINVAL);
  EXPECT_EQ(put(db, nullptr, "big", limit), 0);

  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  std::string key = "fruit", want = "fig", from = "b";
  Datum k = in(key), d = in(want);
  // Stands on the middle duplicate, fig. The count is still 3, because it covers the whole key and
  // not just what lies ahead of the cursor.
  ASSERT_EQ(c->get(&k, &d, KDB_GET_BOTH), 0);
  uint32_t count = 0;
  ASSERT_EQ(c->count(&count, 0), 0);
  EXPECT_EQ(count, 3u);
  Datum nk{}, nd{};
  // Skips pear, the remaining duplicate of fruit, and lands on the next key.
  ASSERT_EQ(c->get(&nk, &nd, KDB_NEXT_NODUP), 0);
  EXPECT_EQ(str(nk), "nuts");
  ASSERT_EQ(c->get(&nk, &nd, KDB_PREV_NODUP), 0);
  EXPECT_EQ(str(nk), "fruit");
  EXPECT_EQ(str(nd), "pear") << "the previous key's last duplicate";
  ASSERT_EQ(c->get(&nk, &nd, KDB_PREV_DUP), 0);
  EXPECT_EQ(str(nd), "fig");
  k = in(key);
  // With "b" as the lower bound, apple sorts below it and is passed over, so fig is the first
  // match. The cursor now stands on fig, which is the item the delete below removes.
  d = in(from);
  ASSERT_EQ(c->get(&k, &d, KDB_GET_BOTH_RANGE), 0);
  EXPECT_EQ(str(d), "fig") << "the least duplicate not below the data";
  // A cursor delete removes one duplicate.
  ASSERT_EQ(c->del(0), 0);
  EXPECT_EQ(dups_of(db, nullptr, "fruit"), (Strings{"apple", "pear"}));
  // A database delete removes them all.
  c->close();
  EXPECT_EQ(del(db, nullptr, "fruit"), 0);
  EXPECT_EQ(dups_of(db, nullptr, "fruit"), Strings{});
  db->close(0);
}

// Without sorting, position is the only order, so each insertion must land exactly where its flag
// says. The cursor moves onto every item it inserts, and the later expectations depend on that.
TEST_F(StoreTest, UnsortedDuplicatesKeepTheirPlaces) {
  Database* db = open_db("u.db", KDB_HASH, KDB_DUP);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"3", "1", "2"}) ASSERT_EQ(put(db, nullptr, "k", v), 0);
  EXPECT_EQ(dups_of(db, nullptr, "k"), (Strings{"3", "1", "2"}));
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  std::string key = "k", one = "1";
  Datum k = in(key), d = in(one);
  ASSERT_EQ(c->get(&k, &d, KDB_GET_BOTH), 0);
  // Starting from 3, 1, 2 with the cursor on 1: BEFORE gives 3, b, 1, 2 and moves to b; AFTER
  // gives 3, b, a, 1, 2; KEYFIRST and KEYLAST then add at the two ends whatever the cursor's
  // position.
  struct Case {
    uint32_t op;
    std::string value;
  } cases[] = {{KDB_BEFORE, "b"}, {KDB_AFTER, "a"}, {KDB_KEYFIRST, "first"}, {KDB_KEYLAST, "last"}};
  for (const Case& cs : cases) {
    Datum pk = in(key), pd = in(cs.value);
    ASSERT_EQ(c->put(&pk, &pd, cs.op), 0) << cs.op;
  }
  EXPECT_EQ(dups_of(db, nullptr, "k"), (Strings{"first", "3", "b", "a", "1", "2", "last"}))
      << "AFTER placed next to the new BEFORE item, where the cursor stood";
  // Many insertions at one spot exhaust the gaps and re-spread the set.
  k = in(key);
  d = in(one);
  ASSERT_EQ(c->get(&k, &d, KDB_GET_BOTH), 0);
  for (int i = 0; i < 80; ++i) {
    std::string v = "x" + std::to_string(i);
    Datum pk{}, pd = in(v);
    ASSERT_EQ(c->put(&pk, &pd, KDB_BEFORE), 0) << i;
  }
  Strings got = dups_of(db, nullptr, "k");
  // Seven items plus eighty. Indexes 0 to 3 hold first, 3, b, a; the new ones fill 4 to 83 in
  // reverse order of insertion, which pushes "1" to 84.
  ASSERT_EQ(got.size(), 87u);
  EXPECT_EQ(got[4], "x79") << "each new item is where the cursor then stands";
  EXPECT_EQ(got[83], "x0");
  EXPECT_EQ(got[84], "1");
  uint32_t count = 0;
  ASSERT_EQ(c->count(&count, 0), 0);
  EXPECT_EQ(count, 87u);
  // Replacing the current item keeps its place.
  std::string nv = "renamed";
  Datum pk{}, pd = in(nv);
  // The cursor still stands on x79, the last item inserted, so index 4 is the one that changes.
  ASSERT_EQ(c->put(&pk, &pd, KDB_CURRENT), 0);
  got = dups_of(db, nullptr, "k");
  EXPECT_EQ(got[4], "renamed");
  c->close();
  db->close(0);
}

// Forty insertions at one spot use up the room between two neighbours, and
// the key's items are rewritten with fresh order words; a cursor standing
// in the key, in the same transaction or seeing the commit, keeps its item.
TEST_F(StoreTest, RewrittenUnsortedDuplicatesKeepOtherCursorsInPlace) {
  Database* db = open_db("rw.db", KDB_BTREE, KDB_DUP);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"a", "b", "c"}) ASSERT_EQ(put(db, nullptr, "k", v), 0);
  std::string key = "k";
  // Positions a cursor on one exact pair of key "k" and returns the library's status, so callers
  // can assert on it.
  auto stand_on = [&](Cursor* c, const std::string& value) {
    Datum k = in(key), d = in(value);
    return c->get(&k, &d, KDB_GET_BOTH);
  };
  // Folds data and failure into one string, so a single comparison covers both and a mismatch
  // prints the error code.
  auto step = [&](Cursor* c, uint32_t op) {
    Datum k{}, d{};
    int rc = c->get(&k, &d, op);
    return rc == 0 ? str(d) : "error " + std::to_string(rc);
  };
  // Each insertion moves the cursor onto the new item, so the next one goes in front of it: x0
  // ends up nearest the starting item and x39 farthest away.
  auto insert_before = [&](Cursor* c, int n) {
    for (int i = 0; i < n; ++i) {
      std::string v = "x" + std::to_string(i);
      Datum pk{}, pd = in(v);
      ASSERT_EQ(c->put(&pk, &pd, KDB_BEFORE), 0) << i;
    }
  };
  struct Case {
    const char* label;
    bool in_txn;      // the standing cursor and the writer share a transaction
    bool nested;      // the writer works in a nested transaction that commits
    bool deleted;     // the standing cursor deleted its item first
  } cases[] = {
      {"no transaction", false, false, false},
      {"one transaction", true, false, false},
      {"writer nested", true, true, false},
      {"standing on a deleted item", false, false, true},
  };
  // Every case puts one cursor on b and lets a second cursor insert forty items in front of c,
  // which forces the rewrite while the first cursor is standing in the key.
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.label);
    Transaction* t = nullptr;
    Transaction* child = nullptr;
    if (cs.in_txn) {
      ASSERT_EQ(txn_begin(env, nullptr, &t, 0), 0);
    }
    Cursor* stander = nullptr;
    Cursor* writer = nullptr;
    // With no transaction in the case, t is null and the cursor works outside one.
    ASSERT_EQ(db->cursor(t, &stander, 0), 0);
    ASSERT_EQ(stand_on(stander, "b"), 0);
    if (cs.deleted) {
      ASSERT_EQ(stander->del(0), 0);
    }
    if (cs.nested) {
      ASSERT_EQ(txn_begin(env, t, &child, 0), 0);
    }
    // The nested case writes in the child while the standing cursor belongs to the parent, so the
    // two see different transactions until the child commits.
    ASSERT_EQ(db->cursor(cs.nested ? child : t, &writer, 0), 0);
    ASSERT_EQ(stand_on(writer, "c"), 0);
    insert_before(writer, 40);
    writer->close();
    if (cs.nested) {
      // The child has to commit before the standing cursor is read; until then its insertions are
      // not the parent's.
      ASSERT_EQ(txn_commit(child, 0), 0);
    }
    if (cs.deleted) {
      // The cursor keeps its place after its item is gone: reading the current item reports
      // KEYEMPTY, yet moving on from there still works.
      EXPECT_EQ(step(stander, KDB_CURRENT), "error " + std::to_string(KDB_KEYEMPTY));
      // x0 went in first, at the deleted item's place between a and c; the
      // later ones each went before the one before.
      EXPECT_EQ(step(stander, KDB_NEXT), "x0") << "the item after the deleted one's place";
    } else {
      // The set now reads a, b, x39 down to x0, c. Stepping forward from b and back twice shows
      // that the cursor was carried to b's new order word and not merely left near it.
      EXPECT_EQ(step(stander, KDB_CURRENT), "b");
      EXPECT_EQ(step(stander, KDB_NEXT), "x39");
      EXPECT_EQ(step(stander, KDB_PREV), "b");
      EXPECT_EQ(step(stander, KDB_PREV), "a");
    }
    // The cursor was opened in t, so it is closed before t ends.
    stander->close();
    if (t != nullptr) {
      ASSERT_EQ(txn_abort(t), 0);
    }
    // Back to a, b, c for the next case.
    ASSERT_EQ(del(db, nullptr, "k"), 0);
    for (const char* v : {"a", "b", "c"}) ASSERT_EQ(put(db, nullptr, "k", v), 0);
  }
  db->close(0);
}

// The duplicate mode belongs to the file once it is created. Asking for a different mode on
// reopening fails, while asking for none takes over the stored one.
TEST_F(StoreTest, DuplicatesFlagsAreFixedAtCreation) {
  Database* db = open_db("fixed.db", KDB_BTREE, KDB_DUPSORT);
  db->close(0);
  ASSERT_EQ(db_create(&db, env, 0), 0);
  ASSERT_EQ(db->set_flags(KDB_DUP), 0);
  EXPECT_EQ(db->open("fixed.db", nullptr, KDB_BTREE, 0, 0), EINVAL);
  // A handle whose open failed is still closed before the pointer is reused for a new one.
  db->close(0);
  db = open_db("fixed.db", KDB_BTREE, 0, nullptr, 0);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->db_flags, KDB_DUPSORT) << "the stored flags come back";
  db->close(0);
  ASSERT_EQ(db_create(&db, env, 0), 0);
  ASSERT_EQ(db->set_flags(KDB_DUP), 0);
  EXPECT_EQ(db->open("rec.db", nullptr, KDB_RECNO, KDB_CREATE, 0), EINVAL) << "no duplicates for recno";
  db->close(0);
}

// Fixed-length records of four bytes, padded with dots, in a database that does not renumber.
// Records 1 to 3 are appended and 5 is written directly, so 4 is a hole from the start and 2
// becomes one after its delete.
TEST_F(StoreTest, RecnoAppendHolesAndFixedLength) {
  Database* db = nullptr;
  ASSERT_EQ(db_create(&db, env, 0), 0);
  // Length, pad and delimiter are set on the handle before open, which creates the database with
  // them.
  ASSERT_EQ(db->set_re_len(4), 0);
  ASSERT_EQ(db->set_re_pad('.'), 0);
  ASSERT_EQ(db->set_re_delim('\r'), 0);
  ASSERT_EQ(db->open("r.db", nullptr, KDB_RECNO, KDB_CREATE, 0), 0);
  for (const char* v : {"a", "bb", "ccc"}) {
    std::string s = v;
    Datum key{}, data = in(s);
    // Asks for the new record number in an allocated block, which the test then owns and frees.
    key.flags = KDB_DBT_MALLOC;
    ASSERT_EQ(db->put(nullptr, &key, &data, KDB_APPEND), 0);
    // The caller's data is left as it was; padding shows up only when the record is read back.
    EXPECT_EQ(str(data), s);
    static uint32_t expect = 0;
    EXPECT_EQ(num(key), ++expect);
    __os_free(key.data, key.size);
  }
  Recno two(2), five(5), zero(0);
  Datum data{};
  ASSERT_EQ(db->get(nullptr, &two.d, &data, 0), 0);
  EXPECT_EQ(str(data), "bb..");
  std::string toolong = "12345";
  Datum big = in(toolong);
  // Five bytes do not fit a four-byte record, and the put is refused instead of cutting the data
  // short.
  EXPECT_EQ(db->put(nullptr, &five.d, &big, 0), EINVAL);
  std::string v5 = "e";
  Datum d5 = in(v5);
  ASSERT_EQ(db->put(nullptr, &five.d, &d5, 0), 0);
  Recno four(4);
  EXPECT_EQ(db->get(nullptr, &four.d, &data, 0), KDB_KEYEMPTY) << "never written, below the end";
  Recno six(6);
  // Past the last record the answer is NOTFOUND, unlike the KEYEMPTY of a hole below the end.
  // Number 0 is not a valid record number at all.
  EXPECT_EQ(db->get(nullptr, &six.d, &data, 0), KDB_NOTFOUND);
  EXPECT_EQ(db->get(nullptr, &zero.d, &data, 0), EINVAL);
  // Three bytes cannot be a record number, so the key is rejected before any lookup could match.
  std::string wrong = "abc";
  Datum badkey = in(wrong);
  EXPECT_EQ(db->get(nullptr, &badkey, &data, 0), EINVAL);
  ASSERT_EQ(db->del(nullptr, &two.d, 0), 0);
  EXPECT_EQ(db->get(nullptr, &two.d, &data, 0), KDB_KEYEMPTY) << "without renumbering a hole stays";
  // Cursor record numbers.
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  Recno three(3);
  Datum k = three.d, d{};
  ASSERT_EQ(c->get(&k, &d, KDB_SET_RECNO), 0);
  EXPECT_EQ(str(d), "ccc.");
  Datum rk{}, rn{};
  ASSERT_EQ(c->get(&rk, &rn, KDB_GET_RECNO), 0);
  EXPECT_EQ(num(rn), 3u);
  // From record 3 the cursor passes over the hole at 4 and returns 5.
  ASSERT_EQ(c->get(&rk, &rn, KDB_NEXT), 0);
  EXPECT_EQ(num(rk), 5u);
  Datum ak{}, ad = in(v5);
  // Inserting after record 5 through a cursor would have to shift numbers, which this database
  // does not do.
  EXPECT_EQ(c->put(&ak, &ad, KDB_AFTER), EINVAL) << "needs renumbering";
  c->close();
  uint32_t* block = nullptr;
  ASSERT_EQ(db->stat(&block, nullptr, 0), 0);
  // A recno database reports its statistics in the btree layout. The block is allocated by the
  // call and has to be freed by the caller.
  auto* bs = reinterpret_cast<BtreeStat*>(block);
  // Records 1, 3 and 5 remain, so the count is 3 while the last number is 5: holes are not counted
  // but still take up numbers.
  EXPECT_EQ(bs->bt_nkeys, 3u);
  EXPECT_EQ(bs->bt_re_len, 4u);
  EXPECT_EQ(bs->bt_re_pad, static_cast<uint32_t>('.'));
  EXPECT_EQ(bs->bt_re_delim, static_cast<uint32_t>('\r'));
  EXPECT_EQ(bs->bt_last_recno, 5u);
  __os_free(block, 0);
  db->close(0);
}

// Reads the database from front to back: NEXT on a cursor that has no position yet starts at the
// first record. Any nonzero status ends the walk, so an error looks like the end of the data.
std::vector<std::pair<uint32_t, std::string>> all_records(Database* db) {
  std::vector<std::pair<uint32_t, std::string>> out;
  Cursor* c = nullptr;
  EXPECT_EQ(db->cursor(nullptr, &c, 0), 0);
  Datum k{}, d{};
  while (c->get(&k, &d, KDB_NEXT) == 0) out.emplace_back(num(k), str(d));
  c->close();
  return out;
}

// With renumbering the numbers stay dense: deleting 2 from a, b, c, d turns c into 2 and d into 3,
// and cursor insertions push later records up again.
TEST_F(StoreTest, RecnoRenumbering) {
  Database* db = open_db("rn.db", KDB_RECNO, KDB_RENUMBER);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"a", "b", "c", "d"}) {
    std::string s = v;
    Datum key{}, data = in(s);
    ASSERT_EQ(db->put(nullptr, &key, &data, KDB_APPEND), 0);
  }
  Recno two(2);
  ASSERT_EQ(db->del(nullptr, &two.d, 0), 0);
  using Recs = std::vector<std::pair<uint32_t, std::string>>;
  EXPECT_EQ(all_records(db), (Recs{{1, "a"}, {2, "c"}, {3, "d"}}));
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  // Record 2 is c by now. B goes in before it and takes number 2, the cursor moves to B, and A
  // placed after it becomes 3.
  Datum k = two.d, d{};
  ASSERT_EQ(c->get(&k, &d, KDB_SET), 0);
  std::string nb = "B";
  Datum pk{}, pd = in(nb);
  ASSERT_EQ(c->put(&pk, &pd, KDB_BEFORE), 0);
  EXPECT_EQ(num(pk), 2u) << "the new record's number comes back";
  std::string na = "A";
  pd = in(na);
  ASSERT_EQ(c->put(&pk, &pd, KDB_AFTER), 0);
  EXPECT_EQ(num(pk), 3u);
  EXPECT_EQ(all_records(db), (Recs{{1, "a"}, {2, "B"}, {3, "A"}, {4, "c"}, {5, "d"}}));
  // Deleting through the cursor renumbers too; NEXT lands on the record
  // that took the deleted one's number.
  ASSERT_EQ(c->del(0), 0);
  Datum nk{}, nd{};
  // A was record 3, and c slid down into that number. A plain step to 4 would skip c and return d.
  ASSERT_EQ(c->get(&nk, &nd, KDB_NEXT), 0);
  EXPECT_EQ(num(nk), 3u);
  EXPECT_EQ(str(nd), "c");
  c->close();
  EXPECT_EQ(all_records(db), (Recs{{1, "a"}, {2, "B"}, {3, "c"}, {4, "d"}}));
  db->close(0);
}

// The number of a new record (APPEND, or AFTER through a cursor in a
// renumbered recno database) comes back in the key's own memory mode, like
// every other result; a key without room for it writes nothing.
TEST_F(StoreTest, NewRecordNumbersAnswerInTheKeysMemoryMode) {
  Database* db = open_db("rm.db", KDB_RECNO, KDB_RENUMBER);
  ASSERT_NE(db, nullptr);
  std::string a = "a", x = "x";
  Datum first{}, first_data = in(a);
  ASSERT_EQ(db->put(nullptr, &first, &first_data, KDB_APPEND), 0);
  // Adds one record either by APPEND or by a cursor standing on record 1. The second way gives
  // number 2 whenever it is used, while the first gives one more than the current count.
  auto insert = [&](Transaction* txn, bool by_cursor, Datum* key) {
    Datum data = in(x);
    if (!by_cursor) return db->put(txn, key, &data, KDB_APPEND);
    Cursor* c = nullptr;
    EXPECT_EQ(db->cursor(txn, &c, 0), 0);
    Recno one(1);
    Datum d{};
    EXPECT_EQ(c->get(&one.d, &d, KDB_SET), 0);
    int rc = c->put(key, &data, KDB_AFTER);
    c->close();
    return rc;
  };
  for (bool by_cursor : {false, true}) {
    for (bool in_txn : {false, true}) {
      SCOPED_TRACE(std::string(by_cursor ? "cursor AFTER" : "APPEND") + (in_txn ? " in a transaction" : ""));
      // Records pile up over the four passes, so the count is taken again each time: 1, 3, 5, then
      // 7 before the inserts.
      uint32_t before = static_cast<uint32_t>(all_records(db).size());
      Transaction* txn = nullptr;
      if (in_txn) {
        ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
      }
      uint32_t room = 0;
      Datum uk{};
      uk.flags = KDB_DBT_USERMEM;
      uk.data = &room;
      // Two bytes are too few for the four-byte number, so the first attempt must fail, report the
      // size and leave the database unchanged.
      uk.ulen = 2;
      EXPECT_EQ(insert(txn, by_cursor, &uk), ENOMEM);
      EXPECT_EQ(uk.size, 4u) << "the room needed";
      EXPECT_EQ(uk.data, &room) << "the caller's memory stays the caller's";
      // The same key structure is tried again with only its capacity raised, which also shows that
      // the failed call left it usable.
      uk.ulen = 4;
      ASSERT_EQ(insert(txn, by_cursor, &uk), 0);
      EXPECT_EQ(uk.data, &room);
      EXPECT_EQ(room, by_cursor ? 2u : before + 1);
      Datum mk{};
      mk.flags = KDB_DBT_MALLOC;
      ASSERT_EQ(insert(txn, by_cursor, &mk), 0);
      // The second successful insert of the pass: APPEND moves on to before + 2, whereas AFTER on
      // record 1 yields 2 again and pushes the earlier one to 3.
      EXPECT_EQ(num(mk), by_cursor ? 2u : before + 2);
      std::free(mk.data);  // a block of its own: freeing anything else is a fault
      if (in_txn) {
        ASSERT_EQ(txn_commit(txn, 0), 0);
      }
      EXPECT_EQ(all_records(db).size(), before + 2u) << "the refused insert wrote nothing";
    }
  }
  db->close(0);
}

// Consuming reads and removes the record at the head in one call. The test follows the head and
// the next free number as records come and go, then lets two transactions compete for one head.
TEST_F(StoreTest, QueueAppendAndConsume) {
  Database* db = nullptr;
  ASSERT_EQ(db_create(&db, env, 0), 0);
  ASSERT_EQ(db->set_re_len(6), 0);
  ASSERT_EQ(db->set_re_pad('_'), 0);
  ASSERT_EQ(db->open("q.db", nullptr, KDB_QUEUE, KDB_CREATE, 0), 0);
  for (const char* job : {"job1", "job2", "job3"}) {
    std::string s = job;
    Datum key{}, data = in(s);
    ASSERT_EQ(db->put(nullptr, &key, &data, KDB_APPEND), 0);
  }
  for (const char* want : {"job1__", "job2__"}) {
    Datum key{}, data{};
    // Both results come back in allocated blocks, so each round frees the key as well as the data.
    key.flags = data.flags = KDB_DBT_MALLOC;
    ASSERT_EQ(db->get(nullptr, &key, &data, KDB_CONSUME), 0);
    EXPECT_EQ(str(data), want);
    __os_free(key.data, 0);
    __os_free(data.data, 0);
  }
  // Numbers are never handed out twice, even after consuming.
  std::string s = "job4";
  Datum key{}, data = in(s);
  ASSERT_EQ(db->put(nullptr, &key, &data, KDB_APPEND), 0);
  EXPECT_EQ(num(key), 4u);
  uint32_t* block = nullptr;
  ASSERT_EQ(db->stat(&block, nullptr, 0), 0);
  auto* qs = reinterpret_cast<QueueStat*>(block);
  // Jobs 1 and 2 are consumed and 3 and 4 remain: two records, the first numbered 3, and 5 is the
  // next number to hand out.
  EXPECT_EQ(qs->qs_nkeys, 2u);
  EXPECT_EQ(qs->qs_first_recno, 3u);
  EXPECT_EQ(qs->qs_cur_recno, 5u);
  __os_free(block, 0);
  Recno one(1);
  Datum d{};
  EXPECT_EQ(db->get(nullptr, &one.d, &d, 0), KDB_KEYEMPTY) << "consumed";
  // Drains jobs 3 and 4 so that the next consume meets an empty queue.
  for (int i = 0; i < 2; ++i) {
    Datum k{}, v{};
    ASSERT_EQ(db->get(nullptr, &k, &v, KDB_CONSUME), 0);
  }
  Datum k{}, v{};
  EXPECT_EQ(db->get(nullptr, &k, &v, KDB_CONSUME), KDB_NOTFOUND) << "empty: no wait";
  // Two transactions consuming the same head conflict at once.
  for (int i = 0; i < 2; ++i) {
    Datum ak{}, ad = in(s);
    ASSERT_EQ(db->put(nullptr, &ak, &ad, KDB_APPEND), 0);
  }
  Transaction* t1 = nullptr;
  Transaction* t2 = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t1, 0), 0);
  ASSERT_EQ(txn_begin(env, nullptr, &t2, 0), 0);
  // t1 has taken the head but not committed. Although a second record is waiting behind it, t2 is
  // refused instead of being given that one or made to wait.
  EXPECT_EQ(db->get(t1, &k, &v, KDB_CONSUME), 0);
  EXPECT_EQ(db->get(t2, &k, &v, KDB_CONSUME), KDB_LOCK_DEADLOCK);
  txn_abort(t2);
  ASSERT_EQ(txn_commit(t1, 0), 0);
  db->close(0);
}

// A consume whose record does not fit the caller's memory, or that
// conflicts, takes nothing and hands back nothing to free.
TEST_F(StoreTest, RefusedConsumeLeavesTheRecord) {
  Database* db = nullptr;
  ASSERT_EQ(db_create(&db, env, 0), 0);
  ASSERT_EQ(db->set_re_len(6), 0);
  ASSERT_EQ(db->open("q.db", nullptr, KDB_QUEUE, KDB_CREATE, 0), 0);
  std::string job = "job";
  Datum ak{}, ad = in(job);
  ASSERT_EQ(db->put(nullptr, &ak, &ad, KDB_APPEND), 0);
  Transaction* t1 = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t1, 0), 0);
  // Two bytes of room for a six-byte record: the consume must fail, report the size needed and
  // leave the record in the queue.
  char room[2];
  Datum k{}, d{};
  d.flags = KDB_DBT_USERMEM;
  d.data = room;
  d.ulen = sizeof room;
  EXPECT_EQ(db->get(t1, &k, &d, KDB_CONSUME), ENOMEM);
  EXPECT_EQ(d.size, 6u);
  EXPECT_EQ(k.data, nullptr) << "the key is not handed back either";

  Transaction* t2 = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t2, 0), 0);
  Datum k2{}, d2{};
  // Succeeds although t1 is still open, which shows that the refused consume left t1 with no hold
  // on the record.
  ASSERT_EQ(db->get(t2, &k2, &d2, KDB_CONSUME), 0);
  Datum mk{}, md{};
  // MALLOC mode would hand over blocks to free. The null pointers checked below mean the conflict
  // leaves the caller owning nothing.
  mk.flags = md.flags = KDB_DBT_MALLOC;
  EXPECT_EQ(db->get(t1, &mk, &md, KDB_CONSUME), KDB_LOCK_DEADLOCK);
  EXPECT_EQ(mk.data, nullptr);
  EXPECT_EQ(md.data, nullptr);
  // Aborting gives the record back, so the final read can find it even after t1 commits.
  ASSERT_EQ(txn_abort(t2), 0);
  ASSERT_EQ(txn_commit(t1, 0), 0);

  Recno one(1);
  Datum left{};
  ASSERT_EQ(db->get(nullptr, &one.d, &left, 0), 0) << "the refused consume took nothing";
  // No pad character was set here, so the three missing bytes are filled with spaces.
  EXPECT_EQ(str(left), "job   ");
  db->close(0);
}

// A primary database of people and two sorted-duplicate indexes.
TEST_F(StoreTest, JoinOfTwoSecondaries) {
  Database* people = open_db("people.db", KDB_BTREE);
  Database* by_city = open_db("city.db", KDB_BTREE, KDB_DUPSORT);
  Database* by_lang = open_db("lang.db", KDB_BTREE, KDB_DUPSORT);
  // Oslo lists ann, bob, dee and eve; c++ lists ann, cy, dee and eve. Ann, dee and eve are in
  // both, but eve's primary record is deleted below, so two results remain.
  struct Person {
    const char *id, *city, *lang;
  } rows[] = {{"ann", "oslo", "c++"}, {"bob", "oslo", "go"}, {"cy", "rome", "c++"},
              {"dee", "oslo", "c++"}, {"eve", "oslo", "c++"}};
  for (const Person& p : rows) {
    ASSERT_EQ(put(people, nullptr, p.id, std::string(p.city) + "/" + p.lang), 0);
    ASSERT_EQ(put(by_city, nullptr, p.city, p.id), 0);
    ASSERT_EQ(put(by_lang, nullptr, p.lang, p.id), 0);
  }
  ASSERT_EQ(del(people, nullptr, "eve"), 0);  // an index entry without its record
  Cursor* cc = nullptr;
  Cursor* lc = nullptr;
  ASSERT_EQ(by_city->cursor(nullptr, &cc, 0), 0);
  ASSERT_EQ(by_lang->cursor(nullptr, &lc, 0), 0);
  std::string oslo = "oslo", cpp = "c++";
  Datum k1 = in(oslo), d1{}, k2 = in(cpp), d2{};
  // Each listed cursor must already stand on the key to be matched, since the join takes its key
  // from the cursor's position.
  ASSERT_EQ(cc->get(&k1, &d1, KDB_SET), 0);
  ASSERT_EQ(lc->get(&k2, &d2, KDB_SET), 0);
  // The same two cursors serve both rounds, so a join must leave them fit for another one. NOSORT
  // may change the order in which the indexes are searched but not the result.
  for (uint32_t jflags : {0u, KDB_JOIN_NOSORT}) {
    // The list has no length argument; the null pointer ends it.
    Cursor* list[] = {cc, lc, nullptr};
    Cursor* j = nullptr;
    ASSERT_EQ(people->join(list, &j, jflags), 0);
    std::vector<std::string> found;
    Datum k{}, d{};
    while (j->get(&k, &d, 0) == 0) found.push_back(str(k) + "=" + str(d));
    EXPECT_EQ(found, (Strings{"ann=oslo/c++", "dee=oslo/c++"})) << jflags;
    EXPECT_EQ(j->close(), 0);
  }
  Cursor* list[] = {cc, lc, nullptr};
  Cursor* j = nullptr;
  ASSERT_EQ(people->join(list, &j, 0), 0);
  Datum k{}, d{};
  ASSERT_EQ(j->get(&k, &d, KDB_JOIN_ITEM), 0);
  EXPECT_EQ(str(k), "ann");
  // A join cursor can be read forward but not positioned, so SET is refused.
  EXPECT_EQ(j->get(&k, &d, KDB_SET), EINVAL);
  // A listed cursor closed under the join: the join refuses, touching
  // nothing freed.
  ASSERT_EQ(lc->close(), 0);
  EXPECT_EQ(j->get(&k, &d, 0), EINVAL);
  EXPECT_EQ(j->close(), 0);
  // Closing the join leaves the other listed cursor open.
  EXPECT_EQ(cc->get(&k1, &d1, KDB_CURRENT), 0);
  // A list with no cursors is refused, and so is one whose cursor has not been positioned and
  // therefore has no key to match.
  Cursor* empty[] = {nullptr};
  EXPECT_EQ(people->join(empty, &j, 0), EINVAL);
  Cursor* fresh = nullptr;
  ASSERT_EQ(by_city->cursor(nullptr, &fresh, 0), 0);
  Cursor* unpositioned[] = {fresh, nullptr};
  EXPECT_EQ(people->join(unpositioned, &j, 0), EINVAL);
  fresh->close();
  cc->close();
  // A secondary closed while a join built on it lives: the join stays safe.
  ASSERT_EQ(by_city->cursor(nullptr, &cc, 0), 0);
  k1 = in(oslo);
  ASSERT_EQ(cc->get(&k1, &d1, KDB_SET), 0);
  Cursor* one[] = {cc, nullptr};
  // The join rests on cc, a cursor of by_city. Once that database is closed, reading the join
  // reports EINVAL, and the join cursor itself still has to be closed.
  ASSERT_EQ(people->join(one, &j, 0), 0);
  by_city->close(0);
  EXPECT_EQ(j->get(&k, &d, 0), EINVAL);
  j->close();
  people->close(0);
  by_lang->close(0);
}

}  // namespace
}  // namespace store_test
