// Cursors: walking in order, positioning, writing and deleting through a
// cursor, duplicates of cursors.
#include <cerrno>
#include <cstdlib>

#include "backends.h"

namespace kestrune::conformance {
namespace {

using Cursors = Scenario;

// Walks the whole database with op (KDB_NEXT or KDB_PREV) from a fresh
// cursor; "key=data" per record.
std::vector<std::string> walk(Database* db, uint32_t op, Transaction* txn = nullptr) {
  std::vector<std::string> out;
  Cursor* c = nullptr;
  // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. The
  // null check below takes its place.
  EXPECT_EQ(db->cursor(txn, &c, 0), 0);
  if (c == nullptr) return out;
  // No flags are set, so the results are not the caller's to free. The loop turns each pair into a
  // string of its own before the next step refills k and d. Any code but 0 ends it, so an error
  // leaves a shortened list as well as a failed check.
  Datum k{}, d{};
  int rc;
  while ((rc = c->get(&k, &d, op)) == 0) out.push_back(text(k) + "=" + text(d));
  EXPECT_EQ(rc, KDB_NOTFOUND) << "a walk ends with KDB_NOTFOUND";
  EXPECT_EQ(c->close(), 0);
  return out;
}

TEST_P(Cursors, WalkInKeyOrderBothWays) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  // Stored out of order, so the sorted result must come from the store. The data is the key's
  // first letter: "delta" holds "d".
  for (const char* k : {"delta", "alpha", "charlie", "bravo"}) ASSERT_EQ(put(db, nullptr, k, std::string(k, 1)), 0);
  EXPECT_EQ(walk(db, KDB_NEXT), (std::vector<std::string>{"alpha=a", "bravo=b", "charlie=c", "delta=d"}));
  EXPECT_EQ(walk(db, KDB_PREV), (std::vector<std::string>{"delta=d", "charlie=c", "bravo=b", "alpha=a"}));
}

TEST_P(Cursors, PositioningOperations) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  for (const char* k : {"b", "d", "f"}) ASSERT_EQ(put(db, nullptr, k, std::string("v") + k), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  // All steps run on one cursor, and a row may depend on the one before it: "next after set" gives
  // f only because "set" stood on d, and "current" gives d because the range search from c stopped
  // there. Each row after a KDB_NOTFOUND uses an operation that needs no earlier position, so the
  // table does not rely on where a failed search leaves the cursor.
  struct Step {
    const char* label;
    uint32_t op;
    const char* key;  // sent for SET and SET_RANGE
    int rc;
    const char* want;  // "key=data" on success
  } steps[] = {
      {"first", KDB_FIRST, nullptr, 0, "b=vb"},    {"last", KDB_LAST, nullptr, 0, "f=vf"},
      {"set", KDB_SET, "d", 0, "d=vd"},            {"next after set", KDB_NEXT, nullptr, 0, "f=vf"},
      {"set missing", KDB_SET, "c", KDB_NOTFOUND, nullptr},
      {"set range", KDB_SET_RANGE, "c", 0, "d=vd"}, {"current", KDB_CURRENT, nullptr, 0, "d=vd"},
      {"set range past the end", KDB_SET_RANGE, "z", KDB_NOTFOUND, nullptr},
  };
  for (const Step& s : steps) {
    // Must live until the get returns: datum() points at the string's bytes and does not copy
    // them.
    std::string sent = s.key != nullptr ? s.key : "";
    Datum k = s.key != nullptr ? datum(sent) : Datum{};
    Datum d{};
    EXPECT_EQ(c->get(&k, &d, s.op), s.rc) << s.label;
    // want is null in the rows that fail, so it may be compared only after a success.
    if (s.rc == 0) {
      EXPECT_EQ(text(k) + "=" + text(d), s.want) << s.label;
    }
  }
  EXPECT_EQ(c->close(), 0);
}

TEST_P(Cursors, PutCurrentDeleteAndDup) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(put(db, nullptr, k, "old"), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  std::string b = "b";
  Datum k = datum(b), d{};
  ASSERT_EQ(c->get(&k, &d, KDB_SET), 0);

  Cursor* copy = nullptr;
  ASSERT_EQ(c->dup(&copy, KDB_POSITION), 0);
  Datum ck{}, cd{};
  ASSERT_EQ(copy->get(&ck, &cd, KDB_CURRENT), 0);
  EXPECT_EQ(text(ck), "b") << "KDB_POSITION keeps the original's place";
  Cursor* fresh = nullptr;
  ASSERT_EQ(c->dup(&fresh, 0), 0);
  // Only failure is required here, not a particular code.
  EXPECT_NE(fresh->get(&ck, &cd, KDB_CURRENT), 0) << "a copy without KDB_POSITION stands nowhere";
  EXPECT_EQ(fresh->close(), 0);

  std::string nv = "new";
  // A put with KDB_CURRENT replaces the data where the cursor stands, at b, so the key item stays
  // empty.
  Datum unused{}, data = datum(nv);
  ASSERT_EQ(c->put(&unused, &data, KDB_CURRENT), 0);
  std::string v;
  ASSERT_EQ(get(db, nullptr, "b", &v), 0);
  EXPECT_EQ(v, "new");

  // copy still stands on b when the record goes. Its close below must succeed all the same.
  ASSERT_EQ(c->del(0), 0);
  EXPECT_EQ(get(db, nullptr, "b", &v), KDB_NOTFOUND);
  EXPECT_EQ(walk(db, KDB_NEXT), (std::vector<std::string>{"a=old", "c=old"}));
  EXPECT_EQ(copy->close(), 0);
  EXPECT_EQ(c->close(), 0);
}

TEST_P(Cursors, WhichItemsAStepFills) {
  Database* items = open_db(KDB_BTREE, 0, "-items");
  // The index maps a colour to item keys: "red" holds "i1", which is a key in items. The join
  // below needs this shape.
  Database* index = open_db(KDB_BTREE, KDB_DUPSORT, "-index");
  ASSERT_TRUE(items != nullptr && index != nullptr);
  ASSERT_EQ(put(items, nullptr, "i1", "x"), 0);
  ASSERT_EQ(put(index, nullptr, "red", "i1"), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(index->cursor(nullptr, &c, 0), 0);
  std::string red = "red";
  Datum k = datum(red), d{};
  // The flag governs how a result is handed back. As input, the item is still read from red's
  // bytes.
  k.flags = KDB_DBT_MALLOC;
  ASSERT_EQ(c->get(&k, &d, KDB_SET), 0);
  EXPECT_EQ(k.data, static_cast<void*>(red.data())) << "KDB_SET leaves its key";
  // k still points at red, so the search finds an equal key. The bytes come back the same but in a
  // new block, and only from here on does k.data belong to free().
  ASSERT_EQ(c->get(&k, &d, KDB_SET_RANGE), 0);
  EXPECT_NE(k.data, static_cast<void*>(red.data())) << "KDB_SET_RANGE fills its key, found equal or not";
  EXPECT_EQ(text(k), "red");
  std::free(k.data);

  // A join takes a null-terminated list of cursors that already have a place; c stands on "red".
  Cursor* list[] = {c, nullptr};
  Cursor* join = nullptr;
  ASSERT_EQ(items->join(list, &join, 0), 0);
  Datum jk{}, jd{};
  jk.flags = jd.flags = KDB_DBT_MALLOC;
  ASSERT_EQ(join->get(&jk, &jd, KDB_JOIN_ITEM), 0);
  EXPECT_EQ(text(jk), "i1");
  EXPECT_EQ(jd.data, nullptr) << "KDB_JOIN_ITEM leaves data alone: no block to free";
  std::free(jk.data);
  EXPECT_EQ(join->close(), 0);
  EXPECT_EQ(c->close(), 0);
}

TEST_P(Cursors, ClosingTheDatabaseEndsItsCursors) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  // Handles from open_db() are passed to forget() before a test closes them itself. Those made
  // with db_create() are closed without it.
  forget(db);
  EXPECT_EQ(db->close(0), 0);  // the cursor goes with it; closing it again would be a fault
  Database* again = nullptr;
  ASSERT_EQ(db_create(&again, env_, 0), 0);
  // Opened without KDB_CREATE, so this succeeds only if the database outlived the handle.
  ASSERT_EQ(again->open(file().c_str(), nullptr, KDB_UNKNOWN, 0, 0), 0);
  EXPECT_EQ(walk(again, KDB_NEXT), (std::vector<std::string>{"k=v"}));
  EXPECT_EQ(again->close(0), 0);
}

// TEST_P only registers a pattern. Without an instantiation, none of the cases above would run.
KESTRUNE_BOTH_BACKENDS(Cursors);

}  // namespace
}  // namespace kestrune::conformance
