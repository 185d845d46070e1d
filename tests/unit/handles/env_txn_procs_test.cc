// The environment and transaction procedures against a recording library:
// what reaches the library, the entries they make and end, the timeout
// rule, and every failure path (unknown ids and homes, ids of another kind,
// refused library calls, allocation and clock failures).
#include <gtest/gtest.h>
#include <kestrune/internal/test_hooks.h>
#include <kestrune/store.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "handles/handle_table.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/settings.h"
#include "procs/entries.h"
#include "server/homes.h"

namespace kestrune {
namespace {

// A fixed clock lets the tests compare last_active exactly.
constexpr int64_t kNow = 1'500'000'000;

// Declared ahead because the environment fake points to its Library while Library owns the
// environments. The members that use Library are defined after it.
struct Library;
// The factory is a plain function without a context argument, so it finds the running test's
// Library here. SetUp sets the pointer and TearDown clears it.
Library* g_library = nullptr;

// Logs the call, then returns whatever result the test has set. Commit and abort do not destroy
// the object: Library owns it, so a test may still reach it afterwards.
class RecordingTransaction final : public Transaction {
 public:
  RecordingTransaction(std::vector<std::string>* calls, int id) : calls_(calls), id_(id) {}
  ~RecordingTransaction() override = default;
  int commit(uint32_t flags) override {
    calls_->push_back("commit " + std::to_string(id_) + " flags " + std::to_string(flags));
    return commit_result;
  }
  int abort() override {
    calls_->push_back("abort " + std::to_string(id_));
    return abort_result;
  }
  // Zero means success. A test changes these after the begin to make the library refuse the later
  // commit or abort.
  int commit_result = 0;
  int abort_result = 0;

 private:
  std::vector<std::string>* calls_;
  int id_;
};

// Open, close, remove, cachesize and begin are logged with an "env." prefix. The remaining
// overrides stay silent, so a procedure that calls them does not disturb the comparisons of the
// whole log.
class RecordingEnvironment final : public Environment {
 public:
  explicit RecordingEnvironment(Library* lib);
  ~RecordingEnvironment() override = default;
  int open(const char* home, uint32_t flags, int mode) override {
    log("open " + std::string(home) + " flags " + std::to_string(flags) + " mode " + std::to_string(mode));
    return open_result;
  }
  int close(uint32_t flags) override {
    log("close flags " + std::to_string(flags));
    return close_result;
  }
  int remove(const char* home, uint32_t flags) override {
    log("remove " + std::string(home) + " flags " + std::to_string(flags));
    return remove_result;
  }
  int set_cachesize(uint32_t gbytes, uint32_t bytes, int ncache) override {
    log("cachesize " + std::to_string(gbytes) + " " + std::to_string(bytes) + " " + std::to_string(ncache));
    return 0;
  }
  int set_map_ceiling(uint64_t bytes) override {
    map_ceiling = bytes;
    return 0;
  }
  void set_errfile(std::FILE*) override {}
  void set_errpfx(const char*) override {}
  int set_verbose(uint32_t, int) override { return 0; }
  void err(int, const char*, ...) override {}
  // No database comes from this fake. Tests that need a database entry build it with add_db.
  int create_database(Database**, uint32_t) override { return EINVAL; }
  int begin_transaction(Transaction* parent, Transaction** txnp, uint32_t flags) override;

  int open_result = 0;
  uint64_t map_ceiling = 0;  // as set_map_ceiling last set it
  int close_result = 0;
  int remove_result = 0;
  int begin_result = 0;

 private:
  void log(const std::string& call);
  Library* lib_;
};

// What the procedures reached, in order, and the handles the fake made.
struct Library {
  // Environments and transactions share this one log, so it shows the order of calls across both.
  std::vector<std::string> calls;
  // The procedures receive raw pointers to these objects. Each is allocated on its own, so the
  // pointers stay valid when the vector grows.
  std::vector<std::unique_ptr<RecordingEnvironment>> envs;
  std::vector<std::unique_ptr<RecordingTransaction>> txns;
  int create_result = 0;

  // The call is logged before create_result is looked at, so a refused creation still shows as
  // having reached the library. On refusal *envp is not written.
  static int create(Environment** envp, uint32_t flags) {
    Library* lib = g_library;
    lib->calls.push_back("env_create flags " + std::to_string(flags));
    if (lib->create_result != 0) return lib->create_result;
    lib->envs.push_back(std::make_unique<RecordingEnvironment>(lib));
    *envp = lib->envs.back().get();
    return 0;
  }
  // Turns a parent pointer into a number that can be logged. Null matches no element, so "parent
  // -1" in the log means a begin without a parent.
  int index_of(const Transaction* txn) const {
    for (size_t i = 0; i < txns.size(); ++i) {
      if (txns[i].get() == txn) return static_cast<int>(i);
    }
    return -1;
  }
};

RecordingEnvironment::RecordingEnvironment(Library* lib) : lib_(lib) {}
void RecordingEnvironment::log(const std::string& call) { lib_->calls.push_back("env." + call); }
// The new id is the size of txns before the push, which is also the new element's index: the first
// transaction is 0, the second 1. A refused begin is logged but adds nothing and leaves *txnp
// alone.
int RecordingEnvironment::begin_transaction(Transaction* parent, Transaction** txnp, uint32_t flags) {
  log("begin parent " + std::to_string(lib_->index_of(parent)) + " flags " + std::to_string(flags));
  if (begin_result != 0) return begin_result;
  lib_->txns.push_back(std::make_unique<RecordingTransaction>(&lib_->calls, static_cast<int>(lib_->txns.size())));
  *txnp = lib_->txns.back().get();
  return 0;
}

// The helpers below build a message, call the procedure directly and hand back the status, the id
// or the reply. Ids passed between them are those of the handle table, not the fakes' own numbers.
class EnvTxnProcsTest : public ::testing::Test {
 protected:
  // The home is registered last because homes_reset before it clears the list. The tests then
  // reach this directory by the name "alpha".
  void SetUp() override {
    handle_table_reset();
    homes_reset();
    clock_set_for_test(kNow);
    g_library = &lib_;
    library_set_env_factory(&Library::create);
    ASSERT_EQ(register_home("/srv/homes/alpha"), 0);
  }
  // Runs before lib_ is destroyed, so the table is emptied while the objects its entries point to
  // still exist. The allocation failure and the clock are put back as well, or they would carry
  // over into the next test.
  void TearDown() override {
    library_set_env_factory(nullptr);
    g_library = nullptr;
    __os_malloc_fail_at(0);
    handle_table_reset();
    homes_reset();
    clock_use_system();
  }

  // For creations that must succeed. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value; tests of failures call the procedure themselves.
  int32_t env_create(uint32_t timeout = 0) {
    __env_create_msg msg{timeout};
    __env_create_reply* reply = __db_env_create_1(&msg);
    EXPECT_EQ(reply->status, 0);
    return reply->env_id;
  }
  // The id must name a live environment entry: the lookup is dereferenced unchecked, and the cast
  // relies on the fixture's factory having made the object.
  RecordingEnvironment* env_of(int32_t id) { return static_cast<RecordingEnvironment*>(handle_find(id)->object); }
  int env_open(int32_t id, const char* home) {
    // The message gets a writable copy of the name, which lives until the call has returned.
    std::string text = home;
    __env_open_msg msg{id, text.data(), 0x123, 0640};
    return __db_env_open_1(&msg)->status;
  }
  int env_remove(int32_t id, const char* home, uint32_t flags = 0) {
    std::string text = home;
    __env_remove_msg msg{id, text.data(), flags};
    return __db_env_remove_1(&msg)->status;
  }
  int env_close(int32_t id, uint32_t flags = 0) {
    __env_close_msg msg{id, flags};
    return __db_env_close_1(&msg)->status;
  }
  // Returns the whole reply, since the failure tests look at txn_id as well as status. A parent of
  // 0 means none.
  __txn_begin_reply* txn_begin(int32_t env_id, int32_t parent, uint32_t flags = 0) {
    __txn_begin_msg msg{env_id, parent, flags};
    return __db_txn_begin_1(&msg);
  }
  int32_t begin(int32_t env_id, int32_t parent = 0) {
    __txn_begin_reply* reply = txn_begin(env_id, parent);
    EXPECT_EQ(reply->status, 0);
    return reply->txn_id;
  }
  int txn_commit(int32_t id, uint32_t flags = 0) {
    __txn_commit_msg msg{id, flags};
    return __db_txn_commit_1(&msg)->status;
  }
  int txn_abort(int32_t id) {
    __txn_abort_msg msg{id};
    return __db_txn_abort_1(&msg)->status;
  }
  // A database entry below an environment, as db_create leaves it.
  int32_t add_db(int32_t env_id) {
    // Fills the entry by hand without calling the library. Its parent link is what makes it end
    // together with the environment, and no object is assigned here.
    int status = 0;
    handle_entry* env = handle_find(env_id);
    handle_entry* db = handle_new(&status);
    db->kind = HANDLE_DB;
    db->parent = env;
    db->activity_owner = env;
    return db->id;
  }

  Library lib_;
};

TEST_F(EnvTxnProcsTest, EnvCreateAppliesTheTimeoutRuleAndFillsTheEntry) {
  // Zero takes the default of 300 and larger requests are cut to 1200. The value with its top bit
  // set would be negative as a signed number and slip under the maximum, so it shows that the
  // comparison is unsigned.
  struct Case {
    uint32_t requested;
    uint32_t expected;
    const char* label;
  } cases[] = {
      {0, 300, "0: def_timeout"}, {77, 77, "as asked"}, {1200, 1200, "maxtimeout"},
      {1201, 1200, "above maxtimeout"}, {0x80000000u, 1200, "top bit set"},
  };
  for (const Case& c : cases) {
    int32_t id = env_create(c.requested);
    handle_entry* entry = handle_find(id);
    ASSERT_NE(entry, nullptr) << c.label;
    EXPECT_EQ(entry->timeout, c.expected) << c.label;
    EXPECT_EQ(entry->kind, HANDLE_ENV);
    // An environment is its own activity owner; transactions and databases point to their
    // environment instead.
    EXPECT_EQ(entry->activity_owner, entry);
    EXPECT_EQ(entry->parent, nullptr);
    EXPECT_EQ(entry->last_active, kNow);
    EXPECT_EQ(entry->object, lib_.envs.back().get());
  }
  EXPECT_EQ(lib_.calls.front(), "env_create flags 0");
}

TEST_F(EnvTxnProcsTest, EnvCreateFailuresLeaveNoEntryAndKeepTheOldId) {
  int32_t first = env_create();
  struct Case {
    const char* label;
    // A lambda without captures converts to this plain function pointer, so the Library has to be
    // passed in.
    void (*arrange)(Library*);
    int status;
    bool library_called;
  } cases[] = {
      {"library refuses", [](Library* lib) { lib->create_result = ENOSPC; }, ENOSPC, true},
      {"allocation fails", [](Library*) { __os_malloc_fail_at(1); }, ENOMEM, false},
      {"clock fails", [](Library*) { clock_set_for_test(-1); }, -1, false},
  };
  for (const Case& c : cases) {
    lib_.calls.clear();
    c.arrange(&lib_);
    __env_create_msg msg{0};
    __env_create_reply* reply = __db_env_create_1(&msg);
    EXPECT_EQ(reply->status, c.status) << c.label;
    // The reply keeps its contents between calls, so a failed creation still shows the id of the
    // earlier success.
    EXPECT_EQ(reply->env_id, first) << c.label << ": id not written";
    EXPECT_EQ(handle_count(), 1u) << c.label;
    // The allocation and clock failures come before the library is called, while its own refusal
    // necessarily comes after.
    EXPECT_EQ(!lib_.calls.empty(), c.library_called) << c.label;
    // Undoes all three arrangements whichever one was used, so the next case fails for its own
    // reason alone.
    lib_.create_result = 0;
    __os_malloc_fail_at(0);
    clock_set_for_test(kNow);
  }
}

TEST_F(EnvTxnProcsTest, EnvOpenGoesToTheRegisteredDirectoryOnly) {
  int32_t id = env_create();
  // Both the id and the home are unknown here, so the status tells which is looked up first.
  EXPECT_EQ(env_open(id + 1, "nowhere"), ERR_UNKNOWN_ID) << "id before home";
  clock_set_for_test(kNow + 5);
  EXPECT_EQ(env_open(id, ""), ERR_UNKNOWN_HOME);
  EXPECT_EQ(env_open(id, "beta"), ERR_UNKNOWN_HOME);
  EXPECT_EQ(env_open(id, "/srv/homes/alpha"), ERR_UNKNOWN_HOME) << "a directory is no home name";
  EXPECT_EQ(handle_find(id)->last_active, kNow + 5) << "touched before the home lookup";
  // The whole log is compared: none of the refused opens reached the library.
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"env_create flags 0"}));

  env_of(id)->open_result = EACCES;
  EXPECT_EQ(env_open(id, "alpha"), EACCES);
  // The name has become the registered directory. The numbers are env_open's 0x123 and 0640 in
  // decimal, 291 and 416.
  EXPECT_EQ(lib_.calls.back(), "env.open /srv/homes/alpha flags 291 mode 416");
  EXPECT_NE(handle_find(id), nullptr) << "a failed open keeps the entry";

  __env_cachesize_msg cache{id, 1, 2, 3};
  EXPECT_EQ(__db_env_cachesize_1(&cache)->status, 0);
  EXPECT_EQ(lib_.calls.back(), "env.cachesize 1 2 3");
}

TEST_F(EnvTxnProcsTest, EnvRemoveAndCloseDeleteWhateverTheLibraryAnswers) {
  int32_t removed = env_create();
  int32_t db = add_db(removed);
  int32_t txn = begin(removed);
  // An unknown home is refused before the library is called, and the entry stays. Once the library
  // has been asked, as below with EBUSY, the entry goes whatever the answer.
  EXPECT_EQ(env_remove(removed, ""), ERR_UNKNOWN_HOME);
  EXPECT_NE(handle_find(removed), nullptr);
  env_of(removed)->remove_result = EBUSY;
  EXPECT_EQ(env_remove(removed, "alpha", KDB_FORCE), EBUSY);
  EXPECT_EQ(lib_.calls.back(), "env.remove /srv/homes/alpha flags 4");
  EXPECT_EQ(handle_find(removed), nullptr);
  EXPECT_EQ(handle_find(db), nullptr);
  ASSERT_NE(handle_find(txn), nullptr) << "a transaction is not a descendant of its environment";
  // The transaction outlives the environment's entry, so its link to that entry must be cleared or
  // it would dangle.
  EXPECT_EQ(handle_find(txn)->activity_owner, nullptr);

  int32_t closed = env_create();
  int32_t closed_db = add_db(closed);
  env_of(closed)->close_result = EINVAL;
  lib_.calls.clear();
  EXPECT_EQ(env_close(closed + 100), ERR_UNKNOWN_ID);
  // This transaction is still in the table from the first half, so the refusal comes from its kind
  // and not from a missing entry.
  EXPECT_EQ(env_close(txn), ERR_UNKNOWN_ID) << "a transaction's id";
  EXPECT_TRUE(lib_.calls.empty());
  EXPECT_EQ(env_close(closed, 9), EINVAL);
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"env.close flags 9"}));
  EXPECT_EQ(handle_find(closed), nullptr);
  EXPECT_EQ(handle_find(closed_db), nullptr);
}

TEST_F(EnvTxnProcsTest, TxnBeginInheritsTheEnvironmentsTimeoutAndNests) {
  int32_t env = env_create(42);
  int32_t outer = begin(env);
  // Moving the clock between the two begins separates a fresh last_active from the one set when
  // outer was made.
  clock_set_for_test(kNow + 3);
  int32_t inner = begin(env, outer);
  handle_entry* entry = handle_find(inner);
  EXPECT_EQ(entry->kind, HANDLE_TXN);
  EXPECT_EQ(entry->timeout, 42u);
  EXPECT_EQ(entry->parent, handle_find(outer));
  EXPECT_EQ(entry->activity_owner, handle_find(env));
  EXPECT_EQ(entry->last_active, kNow + 3);
  EXPECT_EQ(handle_find(outer)->last_active, kNow + 3) << "the parent is touched";
  // Parent 0 is the fake's number for outer, the first transaction made, and not the "no parent"
  // of the message.
  EXPECT_EQ(lib_.calls.back(), "env.begin parent 0 flags 0");

  // An unknown parent: the environment stays touched, nothing is made.
  clock_set_for_test(kNow + 9);
  unsigned long before = handle_count();
  EXPECT_EQ(txn_begin(env, inner + 100)->status, ERR_UNKNOWN_ID);
  EXPECT_EQ(txn_begin(env, env)->status, ERR_UNKNOWN_ID) << "an environment as parent";
  EXPECT_EQ(txn_begin(outer, 0)->status, ERR_UNKNOWN_ID) << "a transaction as environment";
  EXPECT_EQ(handle_count(), before);
  // The environment is found and touched before the parent is looked up, so even a begin with an
  // unknown parent counts as activity.
  EXPECT_EQ(handle_find(env)->last_active, kNow + 9);

  // The library refuses: no entry, the id field keeps the previous one.
  env_of(env)->begin_result = ENOMEM;
  __txn_begin_reply* reply = txn_begin(env, 0, KDB_TXN_NOSYNC);
  EXPECT_EQ(reply->status, ENOMEM);
  // The reply still carries inner, the last id written by a successful begin.
  EXPECT_EQ(reply->txn_id, inner);
  EXPECT_EQ(handle_count(), before);
  EXPECT_EQ(lib_.calls.back(), "env.begin parent -1 flags 2");
}

TEST_F(EnvTxnProcsTest, TxnBeginEntryFailuresLeaveNoEntryAndCallNothing) {
  int32_t env = env_create();
  int32_t outer = begin(env);
  struct Case {
    const char* label;
    void (*arrange)();
    int status;
  } cases[] = {
      {"allocation fails", [] { __os_malloc_fail_at(1); }, ENOMEM},
      {"clock fails", [] { clock_set_for_test(-1); }, -1},
  };
  for (const Case& c : cases) {
    // Runs each failure with and without a parent, since a parent adds a lookup and a link to
    // undo.
    for (int32_t parent : {0, outer}) {
      lib_.calls.clear();
      c.arrange();
      __txn_begin_reply* reply = txn_begin(env, parent);
      EXPECT_EQ(reply->status, c.status) << c.label << ", parent " << parent;
      EXPECT_EQ(reply->txn_id, outer) << c.label << ": id not written";
      EXPECT_EQ(handle_count(), 2u) << c.label << ": no entry left";
      EXPECT_TRUE(lib_.calls.empty()) << c.label << ": the library is not called";
      __os_malloc_fail_at(0);
      clock_set_for_test(kNow);
    }
  }
  // Ids are handed out in sequence, and the four failed begins above used none of them up.
  EXPECT_EQ(begin(env, outer), outer + 1) << "the table is intact";
}

TEST_F(EnvTxnProcsTest, CommitAndAbortEndNestedTransactionsEvenWhenRefused) {
  int32_t env = env_create();
  int32_t outer = begin(env);
  int32_t inner = begin(env, outer);
  int32_t innermost = begin(env, inner);
  // The fake at index 0 belongs to outer, the first transaction begun.
  lib_.txns[0]->commit_result = KDB_LOCK_DEADLOCK;
  lib_.calls.clear();
  EXPECT_EQ(txn_commit(outer, KDB_TXN_SYNC), KDB_LOCK_DEADLOCK);
  // Committing outer makes a single library call. The entries of inner and innermost end with it,
  // without a commit or abort of their own.
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"commit 0 flags 1"}));
  for (int32_t id : {outer, inner, innermost}) EXPECT_EQ(handle_find(id), nullptr) << id;

  int32_t other = begin(env);
  lib_.txns.back()->abort_result = EINVAL;
  lib_.calls.clear();
  EXPECT_EQ(txn_abort(env), ERR_UNKNOWN_ID) << "an environment is no transaction";
  EXPECT_EQ(txn_commit(env), ERR_UNKNOWN_ID);
  EXPECT_EQ(txn_abort(other + 100), ERR_UNKNOWN_ID);
  EXPECT_TRUE(lib_.calls.empty());
  EXPECT_EQ(txn_abort(other), EINVAL);
  // The three nested transactions took numbers 0 to 2, so this one is 3.
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"abort 3"}));
  EXPECT_EQ(handle_find(other), nullptr);
  EXPECT_EQ(handle_find(env)->kind, HANDLE_ENV);
}

// An id that has ended is refused with ERR_UNKNOWN_ID and reaches no library call, even after
// another transaction has begun. The loop checks this for both ways of ending.
TEST_F(EnvTxnProcsTest, StaleIdOfAnEndedTransactionEndsTheNextOne) {
  int32_t env = env_create();
  ASSERT_EQ(env_open(env, "alpha"), 0);
  for (bool commit : {true, false}) {
    const char* how = commit ? "committed" : "aborted";
    int32_t ended = begin(env);
    ASSERT_EQ(commit ? txn_commit(ended) : txn_abort(ended), 0) << how;
    int32_t next = begin(env);
    // The next transaction must get a different id; otherwise the stale abort and commit below
    // would act on it.
    EXPECT_NE(next, ended) << how << ": the freed id is handed out again";
    lib_.calls.clear();
    EXPECT_EQ(txn_abort(ended), ERR_UNKNOWN_ID) << how << ": a stale abort";
    EXPECT_EQ(txn_commit(ended), ERR_UNKNOWN_ID) << how << ": a stale commit";
    EXPECT_TRUE(lib_.calls.empty()) << how;
    // The commit succeeds only if the entry of next is still there after both stale calls.
    EXPECT_EQ(txn_commit(next), 0) << how << ": the new transaction survived";
  }
}

}  // namespace
}  // namespace kestrune
