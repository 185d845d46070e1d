// Unsorted duplicates of any size: items too long to sit in the duplicate
// space are kept out of line, and every path that reads, places, rewrites,
// deletes or drops an item must treat them as it treats short ones.
#include <vector>

#include "store_fixture.h"

namespace store_test {
namespace {

using Strings = std::vector<std::string>;

// Bytes that differ along their whole length, so a wrong window or a
// truncated copy shows.
std::string pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 31) % 251);
  return s;
}

// Sizes only: a failure message with 100 KiB values helps nobody.
std::vector<size_t> sizes(const Strings& items) {
  std::vector<size_t> out;
  for (const std::string& s : items) out.push_back(s.size());
  return out;
}

int get_both(Cursor* c, const std::string& key, const std::string& value, uint32_t op = KDB_GET_BOTH) {
  Datum k = in(key), d = in(value);
  return c->get(&k, &d, op);
}

class LargeDups : public StoreTest {
 protected:
  // Overflow pages of the shared store's plain space, where out-of-line
  // data lives, as a plain btree's statistics report them.
  uint32_t plain_overflow_pages() {
    Database* probe = open_db("probe.db", KDB_BTREE);
    if (probe == nullptr) return UINT32_MAX;
    void* block = nullptr;
    EXPECT_EQ(probe->stat(&block, nullptr, 0), 0);
    uint32_t pages = block == nullptr ? UINT32_MAX : static_cast<BtreeStat*>(block)->bt_over_pg;
    __os_free(block, 0);
    probe->close(0);
    return pages;
  }
};

TEST_F(LargeDups, StoredWalkedFoundRewrittenAndDeletedThroughACursor) {
  const std::string big = pattern(100 * 1024, 1), mid = pattern(600, 2), last_inline = pattern(502, 3),
                    first_out = pattern(503, 4), key = "k";
  for (int type : {KDB_BTREE, KDB_HASH}) {
    SCOPED_TRACE(type == KDB_BTREE ? "btree" : "hash");
    Database* db = open_db(type == KDB_BTREE ? "b.db" : "h.db", type, KDB_DUP);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(put(db, nullptr, key, big), 0);
    ASSERT_EQ(put(db, nullptr, key, "s"), 0);
    ASSERT_EQ(put(db, nullptr, key, mid), 0);
    Cursor* c = nullptr;
    ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
    ASSERT_EQ(get_both(c, key, "s"), 0);
    Datum pk{}, before = in(first_out), after = in(last_inline);
    ASSERT_EQ(c->put(&pk, &before, KDB_BEFORE), 0);
    ASSERT_EQ(c->put(&pk, &after, KDB_AFTER), 0);
    Strings want{big, first_out, last_inline, "s", mid};
    EXPECT_EQ(sizes(dups_of(db, nullptr, key)), sizes(want));
    EXPECT_TRUE(dups_of(db, nullptr, key) == want);
    EXPECT_EQ(get(db, nullptr, key), big) << "get answers the first duplicate whole";
    uint32_t count = 0;
    ASSERT_EQ(c->count(&count, 0), 0);
    EXPECT_EQ(count, 5u);

    // A partial get reads a window of the out-of-line data.
    Datum k = in(key), window{};
    window.flags = KDB_DBT_PARTIAL | KDB_DBT_MALLOC;
    window.doff = 70000;
    window.dlen = 16;
    ASSERT_EQ(db->get(nullptr, &k, &window, 0), 0);
    EXPECT_EQ(str(window), big.substr(70000, 16));
    __os_free(window.data, window.size);

    // GET_BOTH compares the full data, in either size class.
    for (const std::string& v : want) {
      for (uint32_t op : {KDB_GET_BOTH, KDB_GET_BOTH_RANGE}) {
        Datum gk = in(key), gd = in(v);
        ASSERT_EQ(c->get(&gk, &gd, op), 0) << v.size() << " bytes, op " << op;
        EXPECT_TRUE(str(gd) == v);
      }
    }
    std::string near_mid = mid, big_prefix = big.substr(0, 600);
    near_mid.back() ^= 1;
    EXPECT_EQ(get_both(c, key, near_mid), KDB_NOTFOUND);
    EXPECT_EQ(get_both(c, key, big_prefix), KDB_NOTFOUND);
    EXPECT_EQ(get_both(c, key, big + "x"), KDB_NOTFOUND);

    // Rewrites through the cursor keep the item's place, across the size
    // boundary both ways and as a partial put into out-of-line data.
    ASSERT_EQ(get_both(c, key, "s"), 0);
    const std::string big2 = pattern(5000, 5);
    Datum rk{}, rd = in(big2);
    ASSERT_EQ(c->put(&rk, &rd, KDB_CURRENT), 0);
    ASSERT_EQ(get_both(c, key, first_out), 0);
    std::string tiny = "tiny";
    rd = in(tiny);
    ASSERT_EQ(c->put(&rk, &rd, KDB_CURRENT), 0);
    ASSERT_EQ(get_both(c, key, big), 0);
    std::string patch = "PATCH";
    rd = in(patch);
    rd.flags = KDB_DBT_PARTIAL;
    rd.doff = 50000;
    rd.dlen = 2;
    ASSERT_EQ(c->put(&rk, &rd, KDB_CURRENT), 0);
    std::string patched = big;
    patched.replace(50000, 2, patch);
    Datum ck{}, cd{};
    ASSERT_EQ(c->get(&ck, &cd, KDB_CURRENT), 0);
    EXPECT_TRUE(str(cd) == patched);
    want = {patched, tiny, last_inline, big2, mid};
    EXPECT_TRUE(dups_of(db, nullptr, key) == want);

    // A delete through the cursor removes that one item.
    ASSERT_EQ(get_both(c, key, mid), 0);
    ASSERT_EQ(c->del(0), 0);
    EXPECT_EQ(c->get(&ck, &cd, KDB_CURRENT), KDB_KEYEMPTY);
    ASSERT_EQ(get_both(c, key, big2), 0);
    ASSERT_EQ(c->del(0), 0);
    want = {patched, tiny, last_inline};
    EXPECT_TRUE(dups_of(db, nullptr, key) == want);
    c->close();
    db->close(0);
  }
  // Everything is where it was after closing and reopening the environment.
  reopen_env();
  Database* db = open_db("h.db", KDB_UNKNOWN);
  ASSERT_NE(db, nullptr);
  std::string patched = big;
  patched.replace(50000, 2, "PATCH");
  EXPECT_TRUE(dups_of(db, nullptr, key) == (Strings{patched, "tiny", last_inline}));
  db->close(0);
}

TEST_F(LargeDups, ARespreadKeepsLargeItemsAndTheCursorsOnThem) {
  Database* db = open_db("r.db", KDB_BTREE, KDB_DUP);
  ASSERT_NE(db, nullptr);
  const std::string a = pattern(2000, 10), b = pattern(2000, 11), key = "k";
  ASSERT_EQ(put(db, nullptr, key, a), 0);
  ASSERT_EQ(put(db, nullptr, key, b), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t, 0), 0);
  Cursor* stander = nullptr;
  Cursor* writer = nullptr;
  ASSERT_EQ(db->cursor(t, &stander, 0), 0);
  ASSERT_EQ(db->cursor(t, &writer, 0), 0);
  ASSERT_EQ(get_both(stander, key, a), 0);
  ASSERT_EQ(get_both(writer, key, b), 0);
  Strings added;
  for (int i = 0; i < 40; ++i) {
    added.push_back(pattern(600 + static_cast<size_t>(i), 100 + i));
    Datum pk{}, pd = in(added.back());
    ASSERT_EQ(writer->put(&pk, &pd, KDB_BEFORE), 0) << i;
  }
  Datum k{}, d{};
  ASSERT_EQ(stander->get(&k, &d, KDB_CURRENT), 0);
  EXPECT_TRUE(str(d) == a);
  ASSERT_EQ(stander->get(&k, &d, KDB_NEXT), 0);
  EXPECT_TRUE(str(d) == added.back()) << "the last one went in right after a";
  ASSERT_EQ(txn_commit(t, 0), 0);
  stander->close();
  writer->close();
  Strings want{a};
  want.insert(want.end(), added.rbegin(), added.rend());
  want.push_back(b);
  EXPECT_TRUE(dups_of(db, nullptr, key) == want);

  // The same data again and again before b: the respread gives the newest
  // copy the order word b was made with, and it must still get a record of
  // its own, or deleting one copy would take another's data.
  const std::string same = "same";
  ASSERT_EQ(put(db, nullptr, same, a), 0);
  ASSERT_EQ(put(db, nullptr, same, b), 0);
  ASSERT_EQ(db->cursor(nullptr, &writer, 0), 0);
  ASSERT_EQ(get_both(writer, same, b), 0);
  for (int i = 0; i < 40; ++i) {
    Datum pk{}, pd = in(b);
    ASSERT_EQ(writer->put(&pk, &pd, KDB_BEFORE), 0) << i;
  }
  want = Strings(42, b);
  want[0] = a;
  for (size_t left = 41; left > 0; --left) {
    ASSERT_EQ(get_both(writer, same, b), 0) << left;
    ASSERT_EQ(writer->del(0), 0);
    want.pop_back();
    ASSERT_TRUE(dups_of(db, nullptr, same) == want) << left - 1 << " copies left";
  }
  writer->close();
  db->close(0);
}

TEST_F(LargeDups, ConcurrentTransactionsConflictOnlyOnTheSameKey) {
  Database* db = open_db("c.db", KDB_HASH, KDB_DUP);
  ASSERT_NE(db, nullptr);
  const std::string big = pattern(100 * 1024, 20);
  Transaction* t1 = nullptr;
  Transaction* t2 = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &t1, 0), 0);
  ASSERT_EQ(txn_begin(env, nullptr, &t2, 0), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(put(db, t1, "a", big), 0);
    ASSERT_EQ(put(db, t2, "b", big), 0);
  }
  EXPECT_TRUE(dups_of(db, t2, "a").empty()) << "t1's items stay private until it commits";
  ASSERT_EQ(txn_commit(t1, 0), 0);
  ASSERT_EQ(txn_commit(t2, 0), 0);
  EXPECT_TRUE(dups_of(db, nullptr, "a") == Strings(3, big));
  EXPECT_TRUE(dups_of(db, nullptr, "b") == Strings(3, big));

  // The same key still conflicts, and the loser's writes vanish.
  ASSERT_EQ(txn_begin(env, nullptr, &t1, 0), 0);
  ASSERT_EQ(txn_begin(env, nullptr, &t2, 0), 0);
  ASSERT_EQ(put(db, t1, "a", pattern(700, 21)), 0);
  EXPECT_EQ(put(db, t2, "a", pattern(700, 22)), KDB_LOCK_DEADLOCK);
  ASSERT_EQ(txn_abort(t2), 0);
  ASSERT_EQ(txn_commit(t1, 0), 0);
  Strings want(3, big);
  want.push_back(pattern(700, 21));
  EXPECT_TRUE(dups_of(db, nullptr, "a") == want);

  // A nested transaction's items reach its parent only when it commits.
  ASSERT_EQ(txn_begin(env, nullptr, &t1, 0), 0);
  Transaction* child = nullptr;
  ASSERT_EQ(txn_begin(env, t1, &child, 0), 0);
  ASSERT_EQ(put(db, child, "n", pattern(900, 23)), 0);
  ASSERT_EQ(txn_abort(child), 0);
  ASSERT_EQ(txn_begin(env, t1, &child, 0), 0);
  ASSERT_EQ(put(db, child, "n", pattern(900, 24)), 0);
  ASSERT_EQ(txn_commit(child, 0), 0);
  ASSERT_EQ(txn_commit(t1, 0), 0);
  EXPECT_TRUE(dups_of(db, nullptr, "n") == Strings{pattern(900, 24)});
  db->close(0);
}

TEST_F(LargeDups, RemoveTruncateAndTemporaryCloseLeaveNoOutOfLineData) {
  const uint32_t baseline = plain_overflow_pages();
  const std::string big = pattern(100 * 1024, 30);
  auto fill = [&](Database* db) {
    for (const char* k : {"x", "y"}) {
      ASSERT_EQ(put(db, nullptr, k, big), 0);
      ASSERT_EQ(put(db, nullptr, k, pattern(600, 31)), 0);
    }
  };
  Database* db = open_db("gone.db", KDB_BTREE, KDB_DUP);
  ASSERT_NE(db, nullptr);
  fill(db);
  EXPECT_GT(plain_overflow_pages(), baseline) << "100 KiB items take overflow pages";
  db->close(0);

  db = open_db("gone.db", KDB_BTREE, 0, nullptr, KDB_TRUNCATE);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(plain_overflow_pages(), baseline) << "truncate";
  EXPECT_TRUE(dups_of(db, nullptr, "x").empty());
  fill(db);
  EXPECT_EQ(dups_of(db, nullptr, "x").size(), 2u);
  db->close(0);

  Database* rm = nullptr;
  ASSERT_EQ(db_create(&rm, env, 0), 0);
  ASSERT_EQ(rm->remove("gone.db", nullptr, 0), 0);
  EXPECT_EQ(plain_overflow_pages(), baseline) << "remove";

  Database* temp = open_db(nullptr, KDB_HASH, KDB_DUP);
  ASSERT_NE(temp, nullptr);
  fill(temp);
  EXPECT_GT(plain_overflow_pages(), baseline);
  temp->close(0);
  EXPECT_EQ(plain_overflow_pages(), baseline) << "closing a temporary database";

  // Deleting the items one way or the other frees their data too.
  db = open_db("kept.db", KDB_HASH, KDB_DUP);
  ASSERT_NE(db, nullptr);
  fill(db);
  ASSERT_EQ(del(db, nullptr, "x"), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  Datum k{}, d{};
  while (c->get(&k, &d, KDB_NEXT) == 0) ASSERT_EQ(c->del(0), 0);
  c->close();
  EXPECT_EQ(plain_overflow_pages(), baseline) << "del and cursor del";
  db->close(0);
}

}  // namespace
}  // namespace store_test
