// Transaction lifetimes through the procedure entries on the real store:
// nested transactions ended in every order after their environment closed,
// ended by the timeout sweep while live or dead, with cursors open in them.
// Each step leaves the handle table with no entry for what the library
// freed, and no library handle reaching freed memory (AddressSanitizer
// reports it at once).
#include <gtest/gtest.h>
#include <kestrune/store.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "handles/handle_table.h"
#include "handles/timeout_sweep.h"
#include "platform/clock.h"
#include "procs/entries.h"
#include "server/homes.h"

namespace kestrune {
namespace {

constexpr int64_t kStart = 1'600'000'000;
constexpr uint32_t kTimeout = 50;

class TxnLifetimeProcs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune_procs_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    for (const char* name : {"one", "two"}) {
      std::filesystem::create_directory(base_ + "/" + name);
      ASSERT_EQ(register_home((base_ + "/" + name).c_str()), 0);
    }
    handle_table_reset();
    timeout_sweep_reset();
    now_ = kStart;
    clock_set_for_test(now_);
  }
  void TearDown() override {
    // Whatever a test left: environments first, then their dead transactions.
    while (handle_entry* e = handle_group_first(HandleGroup::kEnvironments)) close_env(e->id);
    while (handle_entry* e = handle_list_head()) {
      ASSERT_EQ(e->kind, HANDLE_TXN);
      abort(e->id);
    }
    handle_table_reset();
    timeout_sweep_reset();
    homes_reset();
    clock_use_system();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  void tick(int64_t seconds = 1) { clock_set_for_test(now_ += seconds); }

  int32_t open_env(const char* home = "one") {
    __env_create_msg create{kTimeout};
    __env_create_reply* r = __db_env_create_1(&create);
    EXPECT_EQ(r->status, 0);
    int32_t id = r->env_id;
    std::string name = home;
    __env_open_msg open{id, name.data(), KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC, 0644};
    EXPECT_EQ(__db_env_open_1(&open)->status, 0);
    return id;
  }
  int close_env(int32_t env_id) {
    __env_close_msg m{env_id, 0};
    return __db_env_close_1(&m)->status;
  }
  int32_t begin(int32_t env_id, int32_t parent = 0) {
    tick();
    __txn_begin_msg m{env_id, parent, 0};
    __txn_begin_reply* r = __db_txn_begin_1(&m);
    EXPECT_EQ(r->status, 0);
    return r->txn_id;
  }
  int commit(int32_t txn_id) {
    __txn_commit_msg m{txn_id, 0};
    return __db_txn_commit_1(&m)->status;
  }
  int abort(int32_t txn_id) {
    __txn_abort_msg m{txn_id};
    return __db_txn_abort_1(&m)->status;
  }
  int32_t open_db(int32_t env_id) {
    __db_create_msg create{0, env_id};
    __db_create_reply* r = __db_db_create_1(&create);
    EXPECT_EQ(r->status, 0);
    std::string file = "f.db", sub;
    __db_open_msg open{r->db_id, file.data(), sub.data(), KDB_BTREE, KDB_CREATE, 0644};
    EXPECT_EQ(__db_db_open_1(&open)->status, 0);
    return r->db_id;
  }
  int put(int32_t db_id, int32_t txn_id, std::string key, std::string data) {
    __db_put_msg m{};
    m.db_id = db_id;
    m.txn_id = txn_id;
    m.key.key_len = static_cast<u_int>(key.size());
    m.key.key_val = key.data();
    m.data.data_len = static_cast<u_int>(data.size());
    m.data.data_val = data.data();
    return __db_db_put_1(&m)->status;
  }
  int32_t open_cursor(int32_t db_id, int32_t txn_id) {
    tick();
    __db_cursor_msg m{db_id, txn_id, 0};
    __db_cursor_reply* r = __db_db_cursor_1(&m);
    EXPECT_EQ(r->status, 0);
    return r->cursor_id;
  }
  int cursor_next(int32_t cursor_id) {
    __dbc_get_msg m{};
    m.cursor_id = cursor_id;
    m.flags = KDB_NEXT;
    return __db_dbc_get_1(&m)->status;
  }

  std::string base_;
  int64_t now_ = kStart;
};

enum class End { kCommit, kAbort };
struct Ending {
  int level;
  End how;
};
struct DeadOrder {
  const char* name;
  int depth;
  std::vector<Ending> endings;  // each names a level still open
};

// The dead child's commit freed the child while its parent still named it,
// and the parent's abort then walked the freed child once a fresh
// environment had reused the memory.
TEST_F(TxnLifetimeProcs, DeadFamiliesEndInAnyOrderAfterTheirEnvironmentClosed) {
  const DeadOrder orders[] = {
      {"child commit, parent abort", 2, {{1, End::kCommit}, {0, End::kAbort}}},
      {"child abort, parent commit", 2, {{1, End::kAbort}, {0, End::kCommit}}},
      {"parent commit takes the child", 2, {{0, End::kCommit}}},
      {"innermost, middle, root", 3, {{2, End::kCommit}, {1, End::kCommit}, {0, End::kAbort}}},
      {"middle takes innermost", 3, {{1, End::kAbort}, {0, End::kAbort}}},
  };
  for (const DeadOrder& order : orders) {
    SCOPED_TRACE(order.name);
    int32_t env = open_env();
    int32_t db = open_db(env);
    std::vector<int32_t> family;
    for (int level = 0; level < order.depth; ++level) family.push_back(begin(env, level == 0 ? 0 : family.back()));
    EXPECT_EQ(put(db, family.back(), "k", "v"), 0);
    ASSERT_EQ(close_env(env), 0);
    EXPECT_EQ(handle_count(), family.size()) << "the transactions stay, dead, until ended";

    for (const Ending& e : order.endings) {
      int32_t fresh_env = open_env("two");  // reuses what the ending freed
      int32_t fresh = begin(fresh_env);
      begin(fresh_env, fresh);
      int32_t id = family[static_cast<size_t>(e.level)];
      EXPECT_EQ(e.how == End::kCommit ? commit(id) : abort(id), EINVAL);
      for (size_t level = static_cast<size_t>(e.level); level < family.size(); ++level) {
        EXPECT_EQ(handle_find(family[level]), nullptr) << "level " << level << " ended with level " << e.level;
      }
      EXPECT_EQ(commit(fresh), 0);
      EXPECT_EQ(close_env(fresh_env), 0);
    }
    EXPECT_EQ(handle_count(), 0u);
  }
}

// The sweep ends what its timeout reaches: a dead parent whose child was
// ended before, and a live parent with a nested transaction and a cursor
// open in it. The cursor's entry stays, answering EINVAL, until closed.
TEST_F(TxnLifetimeProcs, SweepEndsDeadAndLiveParentsOfNestedTransactions) {
  int32_t env = open_env();
  int32_t dead_parent = begin(env);
  int32_t dead_child = begin(env, dead_parent);
  ASSERT_EQ(close_env(env), 0);
  EXPECT_EQ(commit(dead_child), EINVAL);

  env = open_env();
  int32_t db = open_db(env);
  int32_t parent = begin(env);
  int32_t child = begin(env, parent);
  EXPECT_EQ(put(db, child, "k", "v"), 0);
  tick(kTimeout / 2);
  int32_t cursor = open_cursor(db, child);
  tick(kTimeout / 2 + 2);  // past both transactions' deadlines, not the cursor's
  timeout_sweep();
  EXPECT_EQ(handle_find(dead_parent), nullptr);
  EXPECT_EQ(handle_find(parent), nullptr);
  EXPECT_EQ(handle_find(child), nullptr);
  ASSERT_NE(handle_find(cursor), nullptr);
  EXPECT_EQ(cursor_next(cursor), EINVAL);
  __dbc_close_msg close{cursor};
  EXPECT_EQ(__db_dbc_close_1(&close)->status, 0);
  EXPECT_EQ(put(db, 0, "k", "again"), 0) << "the aborted family holds no conflict key";
}

// A fixed record length of a gibibyte let a put of no bytes write a
// gibibyte record (and LMDB lost a page list to it); the length is now
// refused at the setter, the largest accepted one still works.
TEST_F(TxnLifetimeProcs, FixedLengthOfAGibibyteIsRefused) {
  int32_t env = open_env();
  __db_create_msg create{0, env};
  int32_t db = __db_db_create_1(&create)->db_id;
  for (uint32_t len : {0xfffffff0u, 1u << 30, (1u << 26) + 1}) {
    __db_re_len_msg m{db, len};
    EXPECT_EQ(__db_db_re_len_1(&m)->status, EINVAL) << len;
  }
  __db_re_len_msg fits{db, 1u << 26};
  EXPECT_EQ(__db_db_re_len_1(&fits)->status, 0);
}

}  // namespace
}  // namespace kestrune
