// Records: put, get, del, the record flags of results, partial records and
// the errors of the record operations.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backends.h"

namespace kestrune::conformance {
namespace {

using Records = Scenario;

TEST_P(Records, PutGetDelAndTheirErrors) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  std::string v;
  EXPECT_EQ(get(db, nullptr, "k", &v), KDB_NOTFOUND) << "nothing stored yet";
  ASSERT_EQ(put(db, nullptr, "k", "one"), 0);
  // The data differs from what is stored, so the next get can tell a refused put from one that
  // wrote after all.
  EXPECT_EQ(put(db, nullptr, "k", "two", KDB_NOOVERWRITE), KDB_KEYEXIST);
  ASSERT_EQ(get(db, nullptr, "k", &v), 0);
  EXPECT_EQ(v, "one") << "a refused put changes nothing";
  ASSERT_EQ(put(db, nullptr, "k", "three"), 0);
  ASSERT_EQ(get(db, nullptr, "k", &v), 0);
  EXPECT_EQ(v, "three") << "a plain put overwrites";
  Datum key = datum("k");
  EXPECT_EQ(db->del(nullptr, &key, 0), 0);
  EXPECT_EQ(get(db, nullptr, "k", &v), KDB_NOTFOUND);
  EXPECT_EQ(db->del(nullptr, &key, 0), KDB_NOTFOUND) << "deleting twice";
}

TEST_P(Records, BinaryKeysAndDataAndEmptyData) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  // The length is given because the key starts with a zero byte: without it the string would end
  // there and be empty.
  std::string key("\0\x01\xff", 3);
  std::string data(1000, '\0');
  // Runs through all 256 byte values, since 7 is odd: i = 36 gives 252, and i = 37 gives 259,
  // which wraps to 3. Zero bytes therefore also fall inside the data, at 256 for one.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(put(db, nullptr, key, data), 0);
  ASSERT_EQ(put(db, nullptr, "empty", ""), 0);
  std::string v;
  ASSERT_EQ(get(db, nullptr, key, &v), 0);
  EXPECT_EQ(v, data);
  // Empty data is a record and not a missing one, so the code is 0. v still holds the 1000 bytes
  // of the last get, so the check below also shows that it was replaced.
  ASSERT_EQ(get(db, nullptr, "empty", &v), 0);
  EXPECT_EQ(v, "");
}

TEST_P(Records, ResultsFollowTheRecordFlags) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "hello"), 0);
  Datum key = datum("k");

  Datum m{};
  m.flags = KDB_DBT_MALLOC;
  ASSERT_EQ(db->get(nullptr, &key, &m, 0), 0);
  EXPECT_EQ(text(m), "hello");
  std::free(m.data);  // the caller's block

  // Three bytes of room for a record of five.
  char small[3];
  Datum u{};
  u.data = small;
  u.ulen = sizeof small;
  u.flags = KDB_DBT_USERMEM;
  EXPECT_EQ(db->get(nullptr, &key, &u, 0), ENOMEM) << "too little room";
  EXPECT_EQ(u.size, 5u) << "size tells the length needed";
  char room[16];
  // The same item again with more room: after ENOMEM a caller can read size, provide at least that
  // much and repeat the get.
  u.data = room;
  u.ulen = sizeof room;
  ASSERT_EQ(db->get(nullptr, &key, &u, 0), 0);
  EXPECT_EQ(u.data, static_cast<void*>(room)) << "copied into the caller's buffer";
  EXPECT_EQ(text(u), "hello");

  Datum plain{};
  ASSERT_EQ(db->get(nullptr, &key, &plain, 0), 0);
  EXPECT_EQ(text(plain), "hello") << "memory of the handle, valid until its next operation";
}

TEST_P(Records, PartialGetAndPut) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "abcdefgh"), 0);
  Datum key = datum("k");
  Datum part{};
  part.flags = KDB_DBT_PARTIAL;
  // Offset 2 skips "ab", and the length of 3 takes "cde" out of "abcdefgh".
  part.doff = 2;
  part.dlen = 3;
  ASSERT_EQ(db->get(nullptr, &key, &part, 0), 0);
  EXPECT_EQ(text(part), "cde");

  std::string repl = "XY";
  Datum w = datum(repl);
  w.flags = KDB_DBT_PARTIAL;
  // Here doff and dlen name the stored bytes to replace, "bc", while size gives the new ones. Both
  // lengths are 2, so the record keeps its 8 bytes: "a", "XY", "defgh".
  w.doff = 1;
  w.dlen = 2;
  ASSERT_EQ(db->put(nullptr, &key, &w, 0), 0);
  std::string v;
  ASSERT_EQ(get(db, nullptr, "k", &v), 0);
  EXPECT_EQ(v, "aXYdefgh") << "two bytes at offset 1 replaced";
}

TEST_P(Records, KeyRangeProportionsAddUp) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  // Ten keys, four below "e" and five above. The checks ask only for a sum of 1 and something on
  // either side, not for exactly 0.4, 0.1 and 0.5, so an estimate passes.
  for (char c = 'a'; c <= 'j'; ++c) ASSERT_EQ(put(db, nullptr, std::string(1, c), "v"), 0);
  Datum key = datum("e");
  KeyRange r{};
  ASSERT_EQ(db->key_range(nullptr, &key, &r, 0), 0);
  EXPECT_NEAR(r.less + r.equal + r.greater, 1.0, 1e-9);
  EXPECT_GT(r.less, 0.0);
  EXPECT_GT(r.greater, 0.0);
}

TEST_P(Records, StatisticsCountTheRecords) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 25; ++i) ASSERT_EQ(put(db, nullptr, "key" + std::to_string(i), "v"), 0);
  uint32_t* block = nullptr;
  // Without an allocation routine the block comes from malloc, and the caller frees it.
  ASSERT_EQ(db->stat(&block, nullptr, 0), 0);
  ASSERT_NE(block, nullptr);
  // stat() hands out a plain uint32_t pointer; what lies behind it depends on the database type,
  // so this cast holds only for a btree.
  BtreeStat* bt = reinterpret_cast<BtreeStat*>(block);
  EXPECT_EQ(bt->bt_magic, 0x053162u);
  EXPECT_EQ(bt->bt_nkeys, 25u);
  EXPECT_EQ(bt->bt_ndata, 25u);
  std::free(block);

  // Static, so that the lambda can count without a capture: only a lambda that captures nothing
  // converts to a function pointer. It must be reset by hand, because the test runs once per
  // backend and a second run in the same process would start at 1.
  static int allocations;
  allocations = 0;
  auto counting = [](size_t n) -> void* {
    ++allocations;
    return std::malloc(n);
  };
  block = nullptr;
  ASSERT_EQ(db->stat(&block, counting, 0), 0);
  // Exactly one allocation also means that the single free below releases everything.
  EXPECT_EQ(allocations, 1) << "the block comes from the caller's allocation routine";
  std::free(block);
}

TEST_P(Records, SyncAndByteOrder) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->sync(0), 0);
  EXPECT_EQ(db->get_byteswapped(), 0) << "written on this machine";
}

TEST_P(Records, ItemsTheLibraryRefusesChangeNothing) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  // A valid one-byte key that is in the database. In the first two rows the flags alone are wrong,
  // so nothing else can explain the EINVAL.
  char b[] = "k";
  struct Case {
    const char* label;
    void* data;
    uint32_t size;
    uint32_t flags;
  } cases[] = {
      {"an unknown flag bit", b, 1, 0x8},
      {"malloc with usermem", b, 1, KDB_DBT_USERMEM | KDB_DBT_MALLOC},
      {"a size without bytes", nullptr, 1, 0},
  };
  for (const Case& cs : cases) {
    Datum bad{};
    bad.data = cs.data;
    bad.size = cs.size;
    // Room for the one byte of "v", so that the row with KDB_DBT_USERMEM cannot fail with ENOMEM
    // for lack of space.
    bad.ulen = cs.size;
    bad.flags = cs.flags;
    std::string k = "k", w = "w";
    // Every write below aims at the record k, with "w" as data where the key is the bad item. A
    // refused call that still took effect would show in the final get, as "w" or as a missing
    // record.
    Datum key = datum(k), data = datum(w), out{};
    EXPECT_EQ(db->put(nullptr, &bad, &data, 0), EINVAL) << cs.label << " as a put's key";
    EXPECT_EQ(db->put(nullptr, &key, &bad, 0), EINVAL) << cs.label << " as a put's data";
    EXPECT_EQ(db->get(nullptr, &key, &bad, 0), EINVAL) << cs.label << " as a get's data";
    EXPECT_EQ(db->del(nullptr, &bad, 0), EINVAL) << cs.label << " as a delete's key";
    // KDB_FIRST does not search by key, yet the item is checked all the same, since it is to
    // receive the result.
    EXPECT_EQ(c->get(&bad, &out, KDB_FIRST), EINVAL) << cs.label << " as a cursor's key";
    EXPECT_EQ(c->put(&key, &bad, KDB_KEYLAST), EINVAL) << cs.label << " as a cursor put's data";
  }
  std::string v;
  ASSERT_EQ(get(db, nullptr, "k", &v), 0);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(c->close(), 0);
}

TEST_P(Records, UsermemInputIsReadBySizeNotRoom) {
  // ulen is room for results; what an input holds is size bytes.
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  // A decoy. key.ulen stays 0 below, so code that took ulen for the length would read the key as
  // empty and hit this record.
  ASSERT_EQ(put(db, nullptr, "", "the empty key's"), 0);
  char kb[] = "key";
  Datum key{};
  key.data = kb;
  // The three letters without the terminating zero that kb also holds.
  key.size = 3;
  key.flags = KDB_DBT_USERMEM;
  std::string value = "value";
  Datum data = datum(value);
  ASSERT_EQ(db->put(nullptr, &key, &data, 0), 0);
  std::string v;
  ASSERT_EQ(get(db, nullptr, "key", &v), 0);
  EXPECT_EQ(v, "value");
  Datum out{};
  ASSERT_EQ(db->get(nullptr, &key, &out, 0), 0);
  EXPECT_EQ(text(out), "value");
  // The call where a wrong length would do most harm: it would delete the decoy and leave "key" in
  // place.
  ASSERT_EQ(db->del(nullptr, &key, 0), 0);
  EXPECT_EQ(get(db, nullptr, "key", &v), KDB_NOTFOUND);
  ASSERT_EQ(get(db, nullptr, "", &v), 0);
  EXPECT_EQ(v, "the empty key's") << "another record is never touched";
}

TEST_P(Records, AFilledItemFollowsItsFlagsAlsoWhenItEqualsTheInput) {
  Database* db = open_db(KDB_BTREE, KDB_DUPSORT);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  std::string k = "k", v = "v";
  Datum key = datum(k), data = datum(v);
  // With KDB_GET_BOTH, data is both the value to match and the item to fill. The flag concerns
  // only the filling; the match still reads v's bytes.
  data.flags = KDB_DBT_MALLOC;
  ASSERT_EQ(db->get(nullptr, &key, &data, KDB_GET_BOTH), 0);
  EXPECT_NE(data.data, static_cast<void*>(v.data())) << "KDB_GET_BOTH fills data: a block of the caller's own";
  EXPECT_EQ(text(data), "v");
  // Right only because data.data has been replaced. Had the get left it alone, this would free the
  // buffer of the string v.
  std::free(data.data);
  EXPECT_EQ(key.data, static_cast<void*>(k.data())) << "a get does not fill its key";
}

KESTRUNE_BOTH_BACKENDS(Records);

}  // namespace
}  // namespace kestrune::conformance
