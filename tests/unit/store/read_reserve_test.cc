// The read snapshots of a home: top-level transactions may hold all but a
// reserve of them, so that operations and cursor steps without a
// transaction never fail for want of one.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace store_test {
namespace {

class ReadReserve : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db = open_db("r.db", KDB_BTREE);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  }
  void TearDown() override {
    for (Transaction* t : txns) txn_abort(t);
    if (db != nullptr) db->close(0);
    StoreTest::TearDown();
  }
  // Begins top-level transactions until one is refused; answers the refusal.
  int begin_until_refused() {
    for (;;) {
      Transaction* t = nullptr;
      int rc = txn_begin(env, nullptr, &t, 0);
      if (rc != 0) return rc;
      txns.push_back(t);
      if (txns.size() > 100000) return 0;
    }
  }
  Database* db = nullptr;
  std::vector<Transaction*> txns;
};

TEST_F(ReadReserve, TransactionsCannotTakeTheLastSnapshots) {
  std::FILE* errors = std::tmpfile();
  ASSERT_NE(errors, nullptr);
  env->set_errfile(errors);
  ASSERT_EQ(begin_until_refused(), ENOMEM);
  EXPECT_EQ(txns.size(), 4096u - 128u);
  Transaction* refused = nullptr;
  EXPECT_EQ(txn_begin(env, nullptr, &refused, 0), ENOMEM);
  env->set_errfile(nullptr);
  std::rewind(errors);
  std::string reported;
  for (int c; (c = std::fgetc(errors)) != EOF;) reported.push_back(static_cast<char>(c));
  std::fclose(errors);
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << "reported once per home: " << reported;
  EXPECT_NE(reported.find("txn_begin: open transactions hold 3968 read snapshots"), std::string::npos) << reported;

  // Everything that needs a snapshot only for one call still runs.
  EXPECT_EQ(get(db, nullptr, "k"), "v");
  EXPECT_EQ(put(db, nullptr, "k2", "v2"), 0);
  EXPECT_EQ(del(db, nullptr, "k2"), 0);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  Datum key{}, data{};
  EXPECT_EQ(c->get(&key, &data, KDB_FIRST), 0);
  EXPECT_EQ(c->get(&key, &data, KDB_NEXT), KDB_NOTFOUND);
  EXPECT_EQ(c->close(), 0);
  // Nested transactions share their parent's snapshot.
  Transaction* nested = nullptr;
  ASSERT_EQ(txn_begin(env, txns.back(), &nested, 0), 0);
  EXPECT_EQ(put(db, nested, "n", "1"), 0);
  EXPECT_EQ(txn_commit(nested, 0), 0);

  // Ending one gives its snapshot back.
  EXPECT_EQ(txn_abort(txns.back()), 0);
  txns.pop_back();
  Transaction* again = nullptr;
  EXPECT_EQ(txn_begin(env, nullptr, &again, 0), 0);
  txns.push_back(again);
}

}  // namespace
}  // namespace store_test
