// Records of btree and hash databases: get, put, del, the record memory
// modes, partial records, limits, key range and statistics.
#include <unistd.h>

#include <cstdlib>

#include "store_fixture.h"

namespace store_test {
namespace {

// Checks stored bytes, sizes and status codes of single-record calls against a live home, with
// most checks run once on a btree and once on a hash database. The parameterised tests open "r.db"
// through the fixture, write a few records, read them back and close the handle. The plain
// StoreTest cases below call db_create themselves, because record length, page size and byte order
// have to be set between creating a handle and opening it. Error reports are read by pointing the
// home at a temporary stream, which is detached again before the test ends.
class Records : public StoreTest, public testing::WithParamInterface<int> {};

TEST_P(Records, PutGetDelAndOverwrite) {
  Database* db = open_db("r.db", GetParam());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(put(db, nullptr, "k1", "v1"), 0);
  EXPECT_EQ(put(db, nullptr, "k1", "v2"), 0);
  EXPECT_EQ(get(db, nullptr, "k1"), "v2");
  // The refusal must also leave the record alone, so the next read expects v2 and not v3.
  EXPECT_EQ(put(db, nullptr, "k1", "v3", KDB_NOOVERWRITE), KDB_KEYEXIST);
  EXPECT_EQ(get(db, nullptr, "k1"), "v2");
  // A key of length zero is a key like others: it can be stored and found.
  EXPECT_EQ(put(db, nullptr, "", "empty key"), 0);
  EXPECT_EQ(get(db, nullptr, ""), "empty key");
  int ret = 0;
  get(db, nullptr, "nope", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
  EXPECT_EQ(del(db, nullptr, "k1"), 0);
  // The second delete finds nothing, which shows that the first one really removed the record and
  // that a miss is reported.
  EXPECT_EQ(del(db, nullptr, "k1"), KDB_NOTFOUND);
  get(db, nullptr, "k1", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
  EXPECT_EQ(db->get_type(), GetParam());
  db->close(0);
}

TEST_P(Records, GetBothMatchesTheData) {
  Database* db = open_db("r.db", GetParam());
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  std::string k = "k", right = "v", wrong = "w";
  // Both items are input here: the record matches when its key and its data agree.
  Datum key = in(k), data = in(right);
  EXPECT_EQ(db->get(nullptr, &key, &data, KDB_GET_BOTH), 0);
  data = in(wrong);
  EXPECT_EQ(db->get(nullptr, &key, &data, KDB_GET_BOTH), KDB_NOTFOUND);
  db->close(0);
}

TEST_P(Records, ResultMemoryModes) {
  Database* db = open_db("r.db", GetParam());
  ASSERT_EQ(put(db, nullptr, "key", "hello world"), 0);
  // The Datum points into k and does not copy it, so k has to stay alive and unchanged through all
  // the gets below.
  std::string k = "key";
  // Library memory under flag 2: a new block, freed by the caller.
  Datum key = in(k), data{};
  data.flags = KDB_DBT_MALLOC;
  // The address of a local can never be a block from the allocator. A get that kept the caller's
  // pointer instead of allocating would fail the inequality below.
  char sentinel = 0;
  data.data = &sentinel;
  ASSERT_EQ(db->get(nullptr, &key, &data, 0), 0);
  EXPECT_NE(data.data, &sentinel);
  EXPECT_EQ(str(data), "hello world");
  EXPECT_EQ(key.data, k.data()) << "an item the get does not fill keeps its pointer";
  __os_free(data.data, data.size);
  // User memory: too small answers ENOMEM with the size needed.
  char buf[32];
  data = Datum{};
  data.flags = KDB_DBT_USERMEM;
  data.data = buf;
  // Four bytes cannot hold the 11 of "hello world". The failed get still sets size to 11, so a
  // caller can grow its buffer and ask again.
  data.ulen = 4;
  EXPECT_EQ(db->get(nullptr, &key, &data, 0), ENOMEM);
  EXPECT_EQ(data.size, 11u);
  // Raising ulen is enough for the retry; the size left by the failed call does no harm.
  data.ulen = sizeof buf;
  ASSERT_EQ(db->get(nullptr, &key, &data, 0), 0);
  EXPECT_EQ(std::string(buf, data.size), "hello world");
  // Partial window with malloc (flag 6).
  data = Datum{};
  data.flags = KDB_DBT_MALLOC | KDB_DBT_PARTIAL;
  // Offset 6 of "hello world" is the 'w', and three bytes from there are "wor".
  data.doff = 6;
  data.dlen = 3;
  ASSERT_EQ(db->get(nullptr, &key, &data, 0), 0);
  EXPECT_EQ(str(data), "wor");
  std::free(data.data);
  // A window past the end is empty.
  data.doff = 100;
  // The pointer freed above is still in data.data; under the malloc flag the get replaces it
  // without using it. dlen is still 3, but no byte lies at offset 100.
  ASSERT_EQ(db->get(nullptr, &key, &data, 0), 0);
  EXPECT_EQ(data.size, 0u);
  // std::free accepts null, so this holds whether or not an empty result gets a block.
  std::free(data.data);
  // Both memory flags at once are refused.
  data = Datum{};
  data.flags = KDB_DBT_MALLOC | KDB_DBT_USERMEM;
  EXPECT_EQ(db->get(nullptr, &key, &data, 0), EINVAL);
  db->close(0);
}

TEST_P(Records, PartialPut) {
  Database* db = open_db("r.db", GetParam());
  ASSERT_EQ(put(db, nullptr, "k", "0123456789"), 0);
  // A partial put replaces dlen bytes at doff with the given bytes, whose count may differ from
  // dlen. The cases build on one another: each want is the record the next case starts from, so
  // their order matters.
  struct Case {
    uint32_t doff, dlen;
    std::string bytes, want;
  } cases[] = {
      {2, 3, "ab", "01ab56789"},              // shrink
      {0, 0, "xy", "xy01ab56789"},            // insert at the front
      {11, 0, "!", "xy01ab56789!"},           // append at the end
      {14, 5, "z", std::string("xy01ab56789!\0\0z", 15)},  // beyond the end: zero fill
  };
  // First case: "01" stays, "234" goes, "ab" comes in and "56789" follows, 9 bytes in all. Last
  // case: the record has 12 bytes, so offsets 12 and 13 become zeros, 'z' lands at 14 and the 5
  // bytes to replace do not exist.
  for (const Case& c : cases) {
    std::string k = "k";
    Datum key = in(k), data = in(c.bytes);
    data.flags = KDB_DBT_PARTIAL;
    data.doff = c.doff;
    data.dlen = c.dlen;
    ASSERT_EQ(db->put(nullptr, &key, &data, 0), 0);
    EXPECT_EQ(get(db, nullptr, "k"), c.want) << c.doff << "/" << c.dlen;
  }
  // A partial put of a new key starts from nothing.
  std::string k2 = "new", b = "ab";
  Datum key = in(k2), data = in(b);
  data.flags = KDB_DBT_PARTIAL;
  data.doff = 2;
  data.dlen = 0;
  // Offset 2 of an absent record gives two zero bytes and then "ab". The expected string needs its
  // explicit length 4, since it begins with a zero.
  ASSERT_EQ(db->put(nullptr, &key, &data, 0), 0);
  EXPECT_EQ(get(db, nullptr, "new"), std::string("\0\0ab", 4));
  db->close(0);
}

TEST_P(Records, KeyLimitAnswersEinvalWithAReport) {
  std::FILE* errs = std::tmpfile();
  env->set_errfile(errs);
  env->set_errpfx("lim");
  Database* db = open_db("r.db", GetParam());
  // 507 bytes is the longest key taken and 508 the first refused, so the pair fixes the limit from
  // both sides.
  std::string longest(507, 'a'), over(508, 'a');
  EXPECT_EQ(put(db, nullptr, longest, "v"), 0);
  EXPECT_EQ(get(db, nullptr, longest), "v");
  EXPECT_EQ(put(db, nullptr, over, "v"), EINVAL);
  int ret = 0;
  get(db, nullptr, over, &ret);
  // Reading or deleting with an overlong key is also an argument error, not a plain KDB_NOTFOUND.
  EXPECT_EQ(ret, EINVAL);
  EXPECT_EQ(del(db, nullptr, over), EINVAL);
  std::string big(100000, 'x');
  EXPECT_EQ(put(db, nullptr, "big", big), 0) << "data has no such limit";
  EXPECT_EQ(get(db, nullptr, "big"), big);
  std::fflush(errs);
  std::rewind(errs);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, errs), nullptr);
  // rfind with position 0 is a prefix test, so the rest of the message may change freely.
  EXPECT_EQ(std::string(line).rfind("lim: key of 508 bytes", 0), 0u) << line;
  std::fclose(errs);
  // The home still refers to the closed stream until this line, so it has to come before the next
  // call that might report.
  env->set_errfile(nullptr);
  db->close(0);
}

TEST_P(Records, KeyRangeFractions) {
  Database* db = open_db("r.db", GetParam());
  for (char c = 'a'; c <= 'j'; ++c) ASSERT_EQ(put(db, nullptr, std::string(1, c), "v"), 0);
  struct Case {
    std::string key;
    double less, equal;
  } cases[] = {{"a", 0.0, 0.1}, {"c", 0.2, 0.1}, {"cc", 0.3, 0.0}, {"z", 1.0, 0.0}};
  for (const Case& c : cases) {
    Datum key = in(c.key);
    KeyRange r{};
    // With ten keys each counts 0.1. For "c", a and b are less (0.2) and c is equal (0.1); "cc"
    // falls between c and d, so three are less and none equal.
    ASSERT_EQ(db->key_range(nullptr, &key, &r, 0), 0);
    EXPECT_DOUBLE_EQ(r.less, c.less) << c.key;
    EXPECT_DOUBLE_EQ(r.equal, c.equal) << c.key;
    EXPECT_DOUBLE_EQ(r.less + r.equal + r.greater, 1.0) << c.key;
  }
  db->close(0);
}

INSTANTIATE_TEST_SUITE_P(BtreeAndHash, Records, testing::Values(KDB_BTREE, KDB_HASH));

TEST_F(StoreTest, StatisticsBlocks) {
  struct Case {
    int type;
    // The least number of 4-byte words the type's statistics structure must have.
    size_t words;
  } cases[] = {{KDB_BTREE, 20}, {KDB_HASH, 17}, {KDB_RECNO, 20}, {KDB_QUEUE, 13}};
  for (const Case& c : cases) {
    Database* db = nullptr;
    ASSERT_EQ(db_create(&db, env, 0), 0);
    if (c.type == KDB_QUEUE) {
      ASSERT_EQ(db->set_re_len(8), 0);
    }
    ASSERT_EQ(db->set_pagesize(4096), 0);
    ASSERT_EQ(db->open(("s" + std::to_string(c.type)).c_str(), nullptr, c.type, KDB_CREATE, 0), 0);
    for (uint32_t i = 1; i <= 3; ++i) {
      Recno rk(i);
      std::string k = "k" + std::to_string(i), v = "v";
      // Depends on the type constants: record-numbered types compare at or above KDB_RECNO, btree
      // and hash below it.
      Datum key = c.type >= KDB_RECNO ? rk.d : in(k), data = in(v);
      ASSERT_EQ(db->put(nullptr, &key, &data, 0), 0);
    }
    uint32_t* block = nullptr;
    ASSERT_EQ(db->stat(&block, nullptr, 0), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(c.type == KDB_HASH ? sizeof(HashStat) : c.type == KDB_QUEUE ? sizeof(QueueStat) : sizeof(BtreeStat),
              c.words * 4);
    // Words 3, 4 and 5 mean the same in all four layouts, so they are read before the block is
    // cast to a type.
    EXPECT_EQ(block[3], 3u) << "nkeys of type " << c.type;
    EXPECT_EQ(block[4], 3u) << "ndata of type " << c.type;
    EXPECT_EQ(block[5], 4096u) << "page size of type " << c.type;
    if (c.type == KDB_QUEUE) {
      auto* q = reinterpret_cast<QueueStat*>(block);
      EXPECT_EQ(q->qs_first_recno, 1u);
      // Records 1 to 3 exist, so the current number is 4, the one after the last.
      EXPECT_EQ(q->qs_cur_recno, 4u);
      EXPECT_EQ(q->qs_re_len, 8u);
    }
    __os_free(block, 0);
    db->close(0);
  }
}

// The page size stat shows is the one the data is stored in (LMDB's, the
// system page), never 0, whatever the database was made with.
TEST_F(StoreTest, StatShowsTheRealPageSize) {
  const uint32_t real = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    int type;
    uint32_t asked;  // 0: no set_pagesize
  } cases[] = {{KDB_BTREE, 0}, {KDB_HASH, 0}, {KDB_RECNO, 0}, {KDB_QUEUE, 0}, {KDB_BTREE, 512}, {KDB_HASH, 65536}};
  int n = 0;
  for (const Case& c : cases) {
    Database* db = nullptr;
    ASSERT_EQ(db_create(&db, env, 0), 0);
    if (c.type == KDB_QUEUE) {
      ASSERT_EQ(db->set_re_len(8), 0);
    }
    if (c.asked != 0) {
      ASSERT_EQ(db->set_pagesize(c.asked), 0);
    }
    // Types repeat in the table, so a counter names the databases; a name made from the type would
    // reopen an earlier case's database.
    ASSERT_EQ(db->open(("p" + std::to_string(n++)).c_str(), nullptr, c.type, KDB_CREATE, 0), 0);
    uint32_t* block = nullptr;
    ASSERT_EQ(db->stat(&block, nullptr, 0), 0);
    EXPECT_EQ(block[5], real) << "type " << c.type << " asked " << c.asked;
    __os_free(block, 0);
    db->close(0);
  }
}

TEST_F(StoreTest, FixedLengthNearFourGibibytesMadeEveryPutBuildIt) {
  std::FILE* errs = std::tmpfile();
  env->set_errfile(errs);
  env->set_errpfx("len");
  Database* db = nullptr;
  ASSERT_EQ(db_create(&db, env, 0), 0);
  for (uint32_t len : {0xffffffffu, 0xfffffff0u, KDB_MAX_RE_LEN + 1}) {
    EXPECT_EQ(db->set_re_len(len), EINVAL) << len;
  }
  std::fflush(errs);
  std::rewind(errs);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, errs), nullptr);
  // Three refusals were reported; the line read is the first, for 0xffffffff.
  EXPECT_EQ(std::string(line), "len: fixed record length 4294967295 is longer than the limit of 67108864 bytes\n");
  std::fclose(errs);
  env->set_errfile(nullptr);

  // The longest length allowed still works, padding a put of one byte.
  ASSERT_EQ(db->set_re_len(KDB_MAX_RE_LEN), 0);
  ASSERT_EQ(db->open("fixed.db", nullptr, KDB_QUEUE, KDB_CREATE, 0), 0);
  Recno first(1);
  std::string one = "x";
  Datum key = first.d, data = in(one);
  ASSERT_EQ(db->put(nullptr, &key, &data, 0), 0);
  Datum got{};
  got.flags = KDB_DBT_MALLOC;
  ASSERT_EQ(db->get(nullptr, &key, &got, 0), 0);
  // One byte was put, yet the record comes back at the full fixed length.
  EXPECT_EQ(got.size, KDB_MAX_RE_LEN);
  EXPECT_EQ(static_cast<char*>(got.data)[0], 'x');
  std::free(got.data);
  db->close(0);
}

TEST_F(StoreTest, SettersBeforeOpenOnlyAndValidated) {
  Database* db = nullptr;
  ASSERT_EQ(db_create(&db, env, 0), 0);
  // 1000 is not a power of two, and 1 << 17 is twice the 65536 accepted in the page size test.
  EXPECT_EQ(db->set_pagesize(1000), EINVAL);
  EXPECT_EQ(db->set_pagesize(1 << 17), EINVAL);
  EXPECT_EQ(db->set_bt_minkey(1), EINVAL);
  EXPECT_EQ(db->set_lorder(1000), EINVAL);
  EXPECT_EQ(db->set_re_pad(256), EINVAL);
  EXPECT_EQ(db->set_re_delim(-1), EINVAL);
  EXPECT_EQ(db->set_flags(0x100), EINVAL);
  EXPECT_EQ(db->set_lorder(4321), 0);
  EXPECT_EQ(db->set_h_ffactor(40), 0);
  EXPECT_EQ(db->set_h_nelem(1000), 0);
  EXPECT_EQ(db->set_bt_maxkey(10), 0);
  ASSERT_EQ(db->open("set.db", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
  EXPECT_EQ(db->get_byteswapped(), 1) << "opposite byte order on this machine";
  // 4096 is a valid size before the open, so this refusal comes from the handle being open.
  EXPECT_EQ(db->set_pagesize(4096), EINVAL);
  EXPECT_EQ(db->set_flags(KDB_DUP), EINVAL);
  EXPECT_EQ(db->set_bt_minkey(4), EINVAL);
  EXPECT_EQ(db->set_h_ffactor(4), EINVAL);
  EXPECT_EQ(db->set_h_nelem(4), EINVAL);
  EXPECT_EQ(db->set_re_delim(4), EINVAL);
  EXPECT_EQ(db->set_re_len(4), EINVAL);
  EXPECT_EQ(db->set_re_pad(4), EINVAL);
  EXPECT_EQ(db->set_lorder(1234), EINVAL);
  EXPECT_EQ(db->set_bt_maxkey(4), EINVAL);
  db->close(0);
  // The settings were stored with the database.
  ASSERT_EQ(db_create(&db, env, 0), 0);
  // No type, flags or byte order are given, so what the next check reads must come from the stored
  // database.
  ASSERT_EQ(db->open("set.db", nullptr, KDB_UNKNOWN, 0, 0), 0);
  EXPECT_EQ(db->get_byteswapped(), 1);
  db->close(0);
}

}  // namespace
}  // namespace store_test
