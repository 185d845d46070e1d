// Duplicates, recno, queue and joins.
#include <cerrno>
#include <cstring>
#include <set>

#include "backends.h"

namespace kestrune::conformance {
namespace {

using AccessMethods = Scenario;

// Collects the duplicates of key in cursor order. If the first get fails the list stays empty, and
// an end other than KDB_NOTFOUND fails the test.
std::vector<std::string> dups_of(Database* db, const std::string& key) {
  std::vector<std::string> out;
  Cursor* c = nullptr;
  EXPECT_EQ(db->cursor(nullptr, &c, 0), 0);
  if (c == nullptr) return out;
  Datum k = datum(key), d{};
  int rc = c->get(&k, &d, KDB_SET);
  while (rc == 0) {
    // The value is copied out at once, because d has no memory flag and its bytes are not kept
    // past the next get.
    out.push_back(text(d));
    rc = c->get(&k, &d, KDB_NEXT_DUP);
  }
  EXPECT_EQ(rc, KDB_NOTFOUND);
  EXPECT_EQ(c->close(), 0);
  return out;
}

TEST_P(AccessMethods, SortedDuplicates) {
  Database* db = open_db(KDB_BTREE, KDB_DUPSORT);
  ASSERT_NE(db, nullptr);
  EXPECT_NE(db->db_flags & KDB_DUPSORT, 0u) << "the flag word shows the setting";
  // The values go in unsorted, so the sorted list below can only come from KDB_DUPSORT.
  for (const char* v : {"pear", "apple", "fig"}) ASSERT_EQ(put(db, nullptr, "fruit", v), 0);
  ASSERT_EQ(put(db, nullptr, "other", "x"), 0);
  EXPECT_EQ(dups_of(db, "fruit"), (std::vector<std::string>{"apple", "fig", "pear"}));
  EXPECT_EQ(put(db, nullptr, "fruit", "fig", KDB_NODUPDATA), KDB_KEYEXIST);

  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  // Named strings are needed here: a Datum points into its string, and datum refuses a temporary.
  std::string key = "fruit", want = "fig";
  Datum k = datum(key), d = datum(want);
  ASSERT_EQ(c->get(&k, &d, KDB_GET_BOTH), 0);
  EXPECT_EQ(text(d), "fig");
  uint32_t count = 0;
  // The count covers the duplicates of the cursor's key alone, so the record under "other" is not
  // in it.
  ASSERT_EQ(c->count(&count, 0), 0);
  EXPECT_EQ(count, 3u);
  Datum nk{}, nd{};
  // The cursor stands on "fig" with "pear" still to come, so a plain KDB_NEXT would give "pear".
  ASSERT_EQ(c->get(&nk, &nd, KDB_NEXT_NODUP), 0);
  EXPECT_EQ(text(nk), "other") << "NEXT_NODUP skips the remaining duplicates";
  EXPECT_EQ(c->close(), 0);
}

TEST_P(AccessMethods, UnsortedDuplicatesKeepInsertionOrder) {
  Database* db = open_db(KDB_BTREE, KDB_DUP);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"3", "1", "2"}) ASSERT_EQ(put(db, nullptr, "k", v), 0);
  EXPECT_EQ(dups_of(db, "k"), (std::vector<std::string>{"3", "1", "2"}));
}

TEST_P(AccessMethods, RecnoAppendAndRecordNumbers) {
  Database* db = open_db(KDB_RECNO);
  ASSERT_NE(db, nullptr);
  for (uint32_t want = 1; want <= 3; ++want) {
    uint32_t got = 0;
    Datum k{};
    // The store writes the new number straight into got: KDB_DBT_USERMEM makes the key's memory
    // the caller's, and ulen tells how much room it has.
    k.data = &got;
    k.ulen = sizeof got;
    k.flags = KDB_DBT_USERMEM;
    std::string v = "rec" + std::to_string(want);
    Datum d = datum(v);
    ASSERT_EQ(db->put(nullptr, &k, &d, KDB_APPEND), 0);
    EXPECT_EQ(k.size, sizeof got);
    EXPECT_EQ(got, want) << "KDB_APPEND hands out the next record number";
  }
  std::string v;
  ASSERT_EQ(get(db, nullptr, recno(2), &v), 0);
  EXPECT_EQ(v, "rec2");
  EXPECT_EQ(get(db, nullptr, recno(9), &v), KDB_NOTFOUND);
  // A put to a number that exists replaces the record; it neither inserts nor moves the others.
  ASSERT_EQ(put(db, nullptr, recno(2), "second"), 0);
  ASSERT_EQ(get(db, nullptr, recno(2), &v), 0);
  EXPECT_EQ(v, "second");
}

TEST_P(AccessMethods, QueueAppendAndConsume) {
  // The last argument is re_len, so each record of this queue takes 8 bytes.
  Database* db = open_db(KDB_QUEUE, 0, "", 8);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"first", "second"}) {
    Datum k{};
    std::string s = v;
    Datum d = datum(s);
    ASSERT_EQ(db->put(nullptr, &k, &d, KDB_APPEND), 0) << v;
  }
  Datum k{}, d{};
  ASSERT_EQ(db->get(nullptr, &k, &d, KDB_CONSUME), 0);
  EXPECT_EQ(text(k), recno(1)) << "the head of the queue";
  // Only the first 5 bytes are compared, since 3 bytes of padding follow "first".
  EXPECT_EQ(text(d).substr(0, 5), "first");
  EXPECT_EQ(d.size, 8u) << "fixed-length records are padded to re_len";
  ASSERT_EQ(db->get(nullptr, &k, &d, KDB_CONSUME), 0);
  EXPECT_EQ(text(d).substr(0, 6), "second");
  EXPECT_EQ(db->get(nullptr, &k, &d, KDB_CONSUME), KDB_NOTFOUND) << "empty";
}

TEST_P(AccessMethods, UnsortedDuplicatesArePlacedByTheCursor) {
  Database* db = open_db(KDB_HASH, KDB_DUP);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"3", "1", "2"}) ASSERT_EQ(put(db, nullptr, "k", v), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  std::string key = "k", one = "1";
  Datum k = datum(key), d = datum(one);
  // Places the cursor on the middle item of 3, 1, 2, which gives BEFORE and AFTER a neighbour on
  // both sides.
  ASSERT_EQ(c->get(&k, &d, KDB_GET_BOTH), 0);
  struct Case {
    uint32_t op;
    std::string value;
  } cases[] = {{KDB_BEFORE, "b"}, {KDB_AFTER, "a"}, {KDB_KEYFIRST, "first"}, {KDB_KEYLAST, "last"}};
  for (const Case& cs : cases) {
    Datum pk = datum(key), pd = datum(cs.value);
    ASSERT_EQ(c->put(&pk, &pd, cs.op), 0) << cs.op;
  }
  EXPECT_EQ(dups_of(db, "k"), (std::vector<std::string>{"first", "3", "b", "a", "1", "2", "last"}))
      << "BEFORE and AFTER place next to where the cursor stands, and move it to the new item";
  uint32_t count = 0;
  ASSERT_EQ(c->count(&count, 0), 0);
  EXPECT_EQ(count, 7u);
  Datum pk{}, pd{};
  ASSERT_EQ(c->get(&pk, &pd, KDB_PREV_DUP), 0);
  EXPECT_EQ(text(pd), "2") << "the cursor stands on the KEYLAST item, the last put";
  EXPECT_EQ(c->close(), 0);
}

TEST_P(AccessMethods, RecnoRenumbersAroundCursorInserts) {
  Database* db = open_db(KDB_RECNO, KDB_RENUMBER);
  ASSERT_NE(db, nullptr);
  for (const char* v : {"a", "b", "c", "d"}) {
    std::string s = v;
    Datum key{}, data = datum(s);
    ASSERT_EQ(db->put(nullptr, &key, &data, KDB_APPEND), 0);
  }
  // Holds the raw bytes of record number 2. It must outlive both k2 and the later k, which point
  // into it.
  std::string two = recno(2);
  Datum k2 = datum(two);
  ASSERT_EQ(db->del(nullptr, &k2, 0), 0);
  // Lists the database as number=value through a cursor of its own, so a call does not disturb the
  // position of c below.
  auto records = [&] {
    std::vector<std::string> out;
    Cursor* w = nullptr;
    EXPECT_EQ(db->cursor(nullptr, &w, 0), 0);
    Datum k{}, d{};
    while (w != nullptr && w->get(&k, &d, KDB_NEXT) == 0) {
      uint32_t n = 0;
      // The number is copied with memcpy because k.data need not be aligned for a uint32_t.
      std::memcpy(&n, k.data, sizeof n);
      out.push_back(std::to_string(n) + "=" + text(d));
    }
    if (w != nullptr) w->close();
    return out;
  };
  EXPECT_EQ(records(), (std::vector<std::string>{"1=a", "2=c", "3=d"})) << "deleting renumbers what follows";

  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  Datum k = datum(two), d{};
  // Number 2 now holds "c", since "b" was deleted and "c" moved down from 3.
  ASSERT_EQ(c->get(&k, &d, KDB_SET), 0);
  std::string before = "B", after = "A";
  Datum pk{}, pd = datum(before);
  // B takes number 2 and pushes "c" to 3. The cursor then stands on B, so A goes in after it as 3
  // and "c" moves on to 4.
  ASSERT_EQ(c->put(&pk, &pd, KDB_BEFORE), 0);
  EXPECT_EQ(text(pk), recno(2)) << "the new record's number comes back in the key";
  pd = datum(after);
  ASSERT_EQ(c->put(&pk, &pd, KDB_AFTER), 0);
  EXPECT_EQ(text(pk), recno(3));
  Datum rk{}, rn{};
  // KDB_GET_RECNO returns the number in the data Datum, not in the key.
  ASSERT_EQ(c->get(&rk, &rn, KDB_GET_RECNO), 0);
  EXPECT_EQ(text(rn), recno(3)) << "the cursor stands on the record it put";
  EXPECT_EQ(records(), (std::vector<std::string>{"1=a", "2=B", "3=A", "4=c", "5=d"}));
  // Deletes A at number 3, so "c" drops from 4 to 3 and "d" from 5 to 4. The KDB_NEXT that follows
  // must not step over "c".
  ASSERT_EQ(c->del(0), 0);
  Datum nk{}, nd{};
  ASSERT_EQ(c->get(&nk, &nd, KDB_NEXT), 0);
  EXPECT_EQ(text(nk), recno(3)) << "NEXT after a delete lands on the record that took its number";
  EXPECT_EQ(text(nd), "c");
  EXPECT_EQ(c->close(), 0);
}

TEST_P(AccessMethods, JoinFindsThePrimaryKeysInEveryList) {
  // A primary database of items and two indexes (colour, size) whose
  // duplicates are primary keys.
  Database* items = open_db(KDB_BTREE, 0, "-items");
  Database* colour = open_db(KDB_BTREE, KDB_DUPSORT, "-colour");
  Database* size = open_db(KDB_BTREE, KDB_DUPSORT, "-size");
  ASSERT_TRUE(items != nullptr && colour != nullptr && size != nullptr);
  struct Item {
    const char* id;
    const char* colour;
    const char* size;
  } rows[] = {{"i1", "red", "big"}, {"i2", "red", "small"}, {"i3", "blue", "big"}, {"i4", "red", "big"}};
  for (const Item& r : rows) {
    ASSERT_EQ(put(items, nullptr, r.id, std::string(r.colour) + "/" + r.size), 0);
    ASSERT_EQ(put(colour, nullptr, r.colour, r.id), 0);
    ASSERT_EQ(put(size, nullptr, r.size, r.id), 0);
  }
  Cursor* by_colour = nullptr;
  Cursor* by_size = nullptr;
  ASSERT_EQ(colour->cursor(nullptr, &by_colour, 0), 0);
  ASSERT_EQ(size->cursor(nullptr, &by_size, 0), 0);
  std::string red = "red", big = "big";
  Datum k1 = datum(red), d1{}, k2 = datum(big), d2{};
  // Each cursor must stand on its key before the join, as its position selects the list of
  // duplicates that is matched.
  ASSERT_EQ(by_colour->get(&k1, &d1, KDB_SET), 0);
  ASSERT_EQ(by_size->get(&k2, &d2, KDB_SET), 0);
  // The list has no length argument; the null pointer ends it.
  Cursor* list[] = {by_colour, by_size, nullptr};
  Cursor* join = nullptr;
  ASSERT_EQ(items->join(list, &join, 0), 0);
  // A set, so the test does not depend on the order in which the join returns keys.
  std::set<std::string> found;
  Datum k{}, d{};
  int rc;
  while ((rc = join->get(&k, &d, 0)) == 0) {
    found.insert(text(k));
    // The data comes from the primary database, not from the indexes, whose data are the ids.
    EXPECT_EQ(text(d), "red/big") << text(k);
  }
  EXPECT_EQ(rc, KDB_NOTFOUND);
  EXPECT_EQ(found, (std::set<std::string>{"i1", "i4"}));
  // The join cursor works through the two index cursors, so it is closed before them.
  EXPECT_EQ(join->close(), 0);
  EXPECT_EQ(by_colour->close(), 0);
  EXPECT_EQ(by_size->close(), 0);
  Cursor* none[] = {nullptr};
  EXPECT_EQ(items->join(none, &join, 0), EINVAL) << "an empty list";
}

TEST_P(AccessMethods, HashStoresAndFindsEveryKey) {
  Database* db = open_db(KDB_HASH);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(put(db, nullptr, "k" + std::to_string(i), std::to_string(i)), 0);
  std::string v;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(get(db, nullptr, "k" + std::to_string(i), &v), 0);
    EXPECT_EQ(v, std::to_string(i));
  }
  uint32_t* block = nullptr;
  ASSERT_EQ(db->stat(&block, nullptr, 0), 0);
  // The statistics block is allocated for the caller, who must free it.
  std::free(block);
}

KESTRUNE_BOTH_BACKENDS(AccessMethods);

}  // namespace
}  // namespace kestrune::conformance
