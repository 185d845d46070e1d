// What shutdown ends: every handle clients left in the table, made through
// the procedures on the real library. A transaction left behind would keep
// its entry (and, in a sanitizer build, leak once the table forgets it).
#include <gtest/gtest.h>
#include <kestrune/store.h>

#include <filesystem>
#include <string>

#include "handles/handle_table.h"
#include "procs/entries.h"
#include "server/homes.h"
#include "server/shutdown.h"

namespace kestrune {
namespace {

// Fills the handle table through the server's own procedures, then checks that one call to
// close_every_environment empties it. Ids flow from helper to helper: open_env gives the
// environment that begin and open_db need, and cursor takes a database and a transaction, with 0
// for none. The handle table and the home registry are process-wide, so the fixture clears both
// before and after a test.
constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

class CloseEveryEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kestrune-shutdown-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/home");
    homes_reset();
    handle_table_reset();
    ASSERT_EQ(register_home((dir_ + "/home").c_str()), 0);
  }
  void TearDown() override {
    // Handles go first, while the files beneath them still exist; the directory is removed last.
    handle_table_reset();
    homes_reset();
    std::filesystem::remove_all(dir_);
  }

  int32_t open_env() {
    __env_create_msg create{0};
    const int32_t env = __db_env_create_1(&create)->env_id;
    // Clients name a home by its last path component, so this matches the directory registered in
    // SetUp.
    char home[] = "home";
    __env_open_msg open{env, home, kEnvFlags, 0600};
    EXPECT_EQ(__db_env_open_1(&open)->status, 0);
    return env;
  }
  int32_t begin(int32_t env, int32_t parent) {
    __txn_begin_msg msg{env, parent, 0};
    __txn_begin_reply* reply = __db_txn_begin_1(&msg);
    EXPECT_EQ(reply->status, 0);
    return reply->txn_id;
  }
  int32_t open_db(int32_t env, const char* file) {
    __db_create_msg create{0, env};
    const int32_t db = __db_db_create_1(&create)->db_id;
    std::string name = file, sub;
    __db_open_msg open{db, name.data(), sub.data(), KDB_BTREE, KDB_CREATE, 0600};
    EXPECT_EQ(__db_db_open_1(&open)->status, 0);
    return db;
  }
  int32_t cursor(int32_t db, int32_t txn) {
    __db_cursor_msg msg{db, txn, 0};
    __db_cursor_reply* reply = __db_db_cursor_1(&msg);
    EXPECT_EQ(reply->status, 0);
    return reply->cursor_id;
  }

  std::string dir_;
};

TEST_F(CloseEveryEnvironment, EndsNestedTransactionsCursorsDatabasesAndEnvironments) {
  const int32_t first = open_env();
  const int32_t outer = begin(first, 0);
  const int32_t inner = begin(first, outer);
  const int32_t db = open_db(first, "a.db");
  (void)cursor(db, inner);
  (void)cursor(db, 0);
  const int32_t second = open_env();
  (void)begin(second, 0);
  (void)open_db(second, "b.db");
  (void)open_env();  // created and opened, nothing in it
  // The first environment accounts for six handles (itself, two transactions, a database, two
  // cursors), the second for three and the last for one.
  ASSERT_EQ(handle_count(), 10u);

  close_every_environment();
  EXPECT_EQ(handle_count(), 0u);
  EXPECT_EQ(handle_find(first), nullptr);
  // The nested transaction is checked by id as well, since it hangs below another transaction and
  // not directly below its environment.
  EXPECT_EQ(handle_find(inner), nullptr);
}

TEST_F(CloseEveryEnvironment, AnEmptyTableStaysEmpty) {
  close_every_environment();
  EXPECT_EQ(handle_count(), 0u);
}

}  // namespace
}  // namespace kestrune
