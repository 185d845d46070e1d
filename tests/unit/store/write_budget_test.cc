// The bound on what transactions' write sets hold in memory: one family's
// limit, the process-wide budget they share, nested copies counted, and the
// bytes given back however a transaction ends. The limits are lowered so
// that a few writes of 8 KiB reach them.
#include <cstdio>
#include <string>

#include "store_fixture.h"

namespace store_test {
namespace {

constexpr uint64_t kTxnLimit = 64 << 10;
constexpr uint64_t kBudget = 96 << 10;
const std::string kBig(8 << 10, 'v');  // seven fit in one family, the eighth does not

class WriteBudget : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(__kdb_write_bytes_held(), 0u);
    __kdb_set_write_limits(kBudget, kTxnLimit);
    errors = std::tmpfile();
    ASSERT_NE(errors, nullptr);
    env->set_errfile(errors);
    db = open_db("w.db", KDB_BTREE);
    ASSERT_NE(db, nullptr);
  }
  void TearDown() override {
    if (db != nullptr) db->close(0);
    StoreTest::TearDown();
    __kdb_set_write_limits(0, 0);
    if (errors != nullptr) std::fclose(errors);
  }
  Transaction* begin(Transaction* parent = nullptr) {
    Transaction* t = nullptr;
    EXPECT_EQ(txn_begin(env, parent, &t, 0), 0);
    return t;
  }
  // Puts kBig under key0, key1, ... until a put is refused; answers how many
  // went in and the refusal.
  int fill(Transaction* t, const std::string& prefix, int* refused) {
    for (int i = 0; i < 64; ++i) {
      *refused = put(db, t, prefix + std::to_string(i), kBig);
      if (*refused != 0) return i;
    }
    return -1;
  }
  int error_lines() {
    std::fflush(errors);
    std::rewind(errors);
    int lines = 0;
    for (int c; (c = std::fgetc(errors)) != EOF;) lines += c == '\n';
    return lines;
  }
  Database* db = nullptr;
  std::FILE* errors = nullptr;
};

TEST_F(WriteBudget, TransactionPastItsLimitIsRefusedChangesNothingAndCommitsWhatFit) {
  Transaction* t = begin();
  ASSERT_EQ(put(db, t, "same", kBig), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(put(db, t, "same", kBig), 0) << "overwrites are charged only their growth";
  int refused = 0;
  int fitted = fill(t, "k", &refused);
  EXPECT_EQ(fitted, 6) << "with the key written above, seven values of 8 KiB fit in 64 KiB";
  EXPECT_EQ(refused, ENOMEM);
  int rc = 0;
  get(db, t, "k6", &rc);
  EXPECT_EQ(rc, KDB_NOTFOUND) << "the refused put wrote nothing";
  EXPECT_EQ(put(db, t, "k6", kBig), ENOMEM) << "and is refused again";
  EXPECT_EQ(put(db, t, "small", "s"), 0) << "a smaller write still fits";
  EXPECT_EQ(del(db, t, "k0"), 0) << "so does a delete of a key it wrote";
  EXPECT_EQ(error_lines(), 1) << "one report per transaction";

  // The refused key held no conflict key: another transaction may write it.
  Transaction* other = begin();
  EXPECT_EQ(put(db, other, "k6", "x"), 0);
  EXPECT_EQ(txn_commit(other, 0), 0);

  ASSERT_EQ(txn_commit(t, 0), 0);
  EXPECT_EQ(__kdb_write_bytes_held(), 0u);
  EXPECT_EQ(get(db, nullptr, "k5"), kBig);
  EXPECT_EQ(get(db, nullptr, "small"), "s");
  EXPECT_EQ(get(db, nullptr, "k6"), "x");
  get(db, nullptr, "k0", &rc);
  EXPECT_EQ(rc, KDB_NOTFOUND);
}

TEST_F(WriteBudget, TransactionsShareTheProcessBudget) {
  Transaction* first = begin();
  Transaction* second = begin();
  int refused = 0;
  EXPECT_EQ(fill(first, "a", &refused), 7);
  // 96 KiB less the first's 59 KiB leaves room for four more.
  EXPECT_EQ(fill(second, "b", &refused), 4);
  EXPECT_EQ(refused, ENOMEM);
  ASSERT_EQ(txn_abort(first), 0);
  EXPECT_EQ(put(db, second, "b4", kBig), 0) << "the aborted transaction's bytes came back";
  ASSERT_EQ(txn_commit(second, 0), 0);
  EXPECT_EQ(__kdb_write_bytes_held(), 0u);
  // Single operations are charged too, and give their bytes back at once.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(put(db, nullptr, "s" + std::to_string(i), kBig), 0);
  EXPECT_EQ(__kdb_write_bytes_held(), 0u);
}

TEST_F(WriteBudget, NestedTransactionsCopyIsCharged) {
  Transaction* parent = begin();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(put(db, parent, "p" + std::to_string(i), kBig), 0);
  uint64_t parent_bytes = __kdb_write_bytes_held();
  Transaction* child = nullptr;
  EXPECT_EQ(txn_begin(env, parent, &child, 0), ENOMEM) << "a copy of 4 writes beside them passes 64 KiB";
  EXPECT_EQ(__kdb_write_bytes_held(), parent_bytes);
  ASSERT_EQ(del(db, parent, "p3"), 0);  // a delete of its own write shrinks it
  parent_bytes = __kdb_write_bytes_held();
  child = begin(parent);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(__kdb_write_bytes_held(), 2 * parent_bytes);
  Transaction* grandchild = nullptr;
  EXPECT_EQ(txn_begin(env, child, &grandchild, 0), ENOMEM) << "a third copy would not fit";
  ASSERT_EQ(put(db, child, "c", "1"), 0);
  ASSERT_EQ(txn_commit(child, 0), 0);
  EXPECT_LT(__kdb_write_bytes_held(), parent_bytes + 512) << "the parent holds one set again";
  child = begin(parent);
  ASSERT_EQ(txn_abort(child), 0);
  ASSERT_EQ(txn_commit(parent, 0), 0);
  EXPECT_EQ(__kdb_write_bytes_held(), 0u);
  EXPECT_EQ(get(db, nullptr, "c"), "1");
}

TEST_F(WriteBudget, DeadTransactionsGiveTheirBytesBack) {
  Transaction* parent = begin();
  ASSERT_EQ(put(db, parent, "p", kBig), 0);
  Transaction* child = begin(parent);
  ASSERT_EQ(put(db, child, "c", kBig), 0);
  db->close(0);
  db = nullptr;
  env->close(0);  // kills both
  env = nullptr;
  EXPECT_EQ(__kdb_write_bytes_held(), 0u);
  EXPECT_EQ(txn_abort(child), EINVAL);
  EXPECT_EQ(txn_abort(parent), EINVAL);
  EXPECT_EQ(__kdb_write_bytes_held(), 0u);
}

// An unsorted duplicate too long to keep inline is an item plus a record:
// a refusal between the two would leave an item without its record.
TEST_F(WriteBudget, DuplicateItemIsNeverLeftWithoutItsRecord) {
  Database* dups = open_db("d.db", KDB_BTREE, KDB_DUP);
  ASSERT_NE(dups, nullptr);
  Transaction* t = begin();
  int refused = 0;
  fill(t, "k", &refused);
  ASSERT_EQ(refused, ENOMEM);
  // Room for the item (a few hundred bytes) but not for its record: a pad
  // of one byte shows what an entry costs beyond its value, the second pad
  // leaves 300 bytes.
  uint64_t held = __kdb_write_bytes_held();
  ASSERT_EQ(put(db, t, "pad1", "p"), 0);
  uint64_t entry = __kdb_write_bytes_held() - held - 1;
  ASSERT_EQ(put(db, t, "pad2", std::string(kTxnLimit - __kdb_write_bytes_held() - entry - 300, 'p')), 0);
  const std::string key = "dup";
  Datum k = in(key), d = in(kBig);
  int rc = dups->put(t, &k, &d, 0);
  EXPECT_TRUE(rc == 0 || rc == ENOMEM) << rc;
  std::vector<std::string> expected;
  if (rc == 0) expected.push_back(kBig);
  EXPECT_EQ(dups_of(dups, t, "dup"), expected);
  ASSERT_EQ(txn_commit(t, 0), 0);
  EXPECT_EQ(dups_of(dups, nullptr, "dup"), expected);
  dups->close(0);
}

}  // namespace
}  // namespace store_test
