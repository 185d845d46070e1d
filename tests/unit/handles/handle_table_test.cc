// The handle table on its own: ids, the timeout rule, touches, releases with
// descendants, and the close of an environment by id.
#include "handles/handle_table.h"

#include <gtest/gtest.h>
#include <kestrune/internal/test_hooks.h>
#include <kestrune/store.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "fakes.h"
#include "platform/clock.h"
#include "platform/settings.h"

namespace kestrune {
namespace {

using test::CallLog;
using test::FakeEnvironment;
using test::FakeTransaction;

// Every test starts with an empty table and a clock pinned to 1'700'000'000, so ids can be written
// as literal numbers: the first entry of a test gets exactly that id and the next ones count up
// from it.
class HandleTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_table_reset();
    clock_set_for_test(1'700'000'000);
  }
  void TearDown() override {
    // The table, the clock and the allocation counter are process-wide, so each is put back even
    // when a test ends early on a failed ASSERT. Some tests leave the clock at -1 or an allocation
    // failure armed and rely on this.
    handle_table_reset();
    clock_use_system();
    __os_malloc_fail_at(0);
  }

  // Makes an entry the way a creating procedure fills one in.
  handle_entry* make(uint32_t kind, handle_entry* parent, handle_entry* owner, void* object = nullptr) {
    // An arbitrary marker rather than 0, so that a write of 0 on success would be noticed too.
    int status = 12345;
    handle_entry* entry = handle_new(&status);
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(status, 12345) << "handle_new wrote the status on success";
    if (entry == nullptr) return nullptr;
    entry->kind = kind;
    entry->object = object;
    entry->parent = parent;
    // An environment is its own activity owner. For the other kinds a null owner stays null, which
    // the release hook test uses for its database.
    entry->activity_owner = owner == nullptr && kind == HANDLE_ENV ? entry : owner;
    // Databases get neither a timeout nor a first touch, so their last_active stays 0 until
    // something touches them directly.
    if (kind != HANDLE_DB) {
      handle_apply_timeout(entry, 0);
      handle_touch(entry);
    }
    return entry;
  }
  handle_entry* make_env() { return make(HANDLE_ENV, nullptr, nullptr); }

  // Walks the next links from the head. New entries go in at the head, so the ids come out newest
  // first and expected lists are written in reverse order of creation.
  static std::vector<int32_t> list_ids() {
    std::vector<int32_t> ids;
    for (handle_entry* e = handle_list_head(); e != nullptr; e = e->next) ids.push_back(e->id);
    return ids;
  }
};

TEST_F(HandleTableTest, IdsFollowTheClockAndCountUpWithinASecond) {
  handle_entry* a = make_env();
  EXPECT_EQ(a->id, 1'700'000'000) << "first id is the clock's second";
  handle_entry* b = make_env();
  EXPECT_EQ(b->id, 1'700'000'001) << "same second: head id + 1";
  // With the clock 100 million seconds behind, the id still comes from the newest one: the larger
  // of the clock's second and the last id plus 1, here 1'700'000'002.
  clock_set_for_test(1'600'000'000);
  handle_entry* c = make_env();
  EXPECT_EQ(c->id, 1'700'000'002) << "clock behind the newest id: head id + 1";
  clock_set_for_test(1'800'000'000);
  handle_entry* d = make_env();
  EXPECT_EQ(d->id, 1'800'000'000) << "clock ahead again: its second";
  EXPECT_EQ(list_ids(), (std::vector<int32_t>{1'800'000'000, 1'700'000'002, 1'700'000'001, 1'700'000'000}));
  EXPECT_EQ(d->idle_timeout, static_cast<uint32_t>(idletimeout));

}

TEST_F(HandleTableTest, FreedNewestIdIsHandedOutAgain) {
  // Whatever was freed, a new id lies above every id issued before: a
  // client that kept a freed id must not reach the handle made after it.
  handle_entry* a = make_env();
  handle_entry* b = make_env();
  handle_entry* c = make_env();
  ASSERT_EQ(c->id, 1'700'000'002);
  // After these two releases the newest live entry is a, with id 1'700'000'000. Counting on from
  // the live list would give 1'700'000'001 again; the expected 1'700'000'003 needs the last issued
  // id to be remembered apart from the entries.
  handle_release(c);
  handle_release(b);
  EXPECT_EQ(make_env()->id, 1'700'000'003) << "newest freed, same second";
  clock_set_for_test(1'800'000'000);
  handle_entry* d = make_env();
  ASSERT_EQ(d->id, 1'800'000'000);
  handle_release(d);
  clock_set_for_test(1'600'000'000);
  EXPECT_EQ(make_env()->id, 1'800'000'001) << "clock behind a freed id";
  handle_release(a);
  for (int32_t freed : {1'700'000'000, 1'700'000'001, 1'700'000'002, 1'800'000'000}) {
    EXPECT_EQ(handle_find(freed), nullptr) << freed;
  }
  EXPECT_EQ(list_ids(), (std::vector<int32_t>{1'800'000'001, 1'700'000'003}));

  // A refused allocation uses up no id.
  __os_malloc_fail_at(1);
  // The last id issued is 1'800'000'001. The refused call must not advance the count, so the next
  // successful one gets 1'800'000'002.
  int status = 0;
  EXPECT_EQ(handle_new(&status), nullptr);
  __os_malloc_fail_at(0);
  EXPECT_EQ(make_env()->id, 1'800'000'002);

  // Only a table reset, as at start-up, starts the count again.
  handle_table_reset();
  // The clock still stands at 1'600'000'000 from above, so it is moved to tell a restarted count
  // (1'700'000'000) from a continued one (1'800'000'003).
  clock_set_for_test(1'700'000'000);
  EXPECT_EQ(make_env()->id, 1'700'000'000);
}

// handle_new links the entry into the list and the id lookup before its caller fills it in, so an
// entry of kind 0 can be met by a walk or a lookup and has to be released like a finished one.
TEST_F(HandleTableTest, NewEntryIsClearedAndFindableWhileBeingMade) {
  int status = 0;
  handle_entry* entry = handle_new(&status);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->kind, 0u);
  EXPECT_EQ(entry->object, nullptr);
  EXPECT_EQ(entry->parent, nullptr);
  EXPECT_EQ(entry->activity_owner, nullptr);
  EXPECT_EQ(entry->timeout, 0u);
  EXPECT_EQ(entry->last_active, 0);
  EXPECT_EQ(handle_find(entry->id), entry);
  EXPECT_EQ(handle_list_head(), entry);
  handle_release(entry);
  EXPECT_EQ(handle_list_head(), nullptr);
  EXPECT_EQ(handle_count(), 0u);
}

TEST_F(HandleTableTest, FailedAllocationOrClockLeavesNoEntry) {
  make_env();
  __os_malloc_fail_at(1);
  int status = 0;
  EXPECT_EQ(handle_new(&status), nullptr);
  EXPECT_EQ(status, ENOMEM) << "the allocation's error code";
  EXPECT_EQ(handle_count(), 1u);

  clock_set_for_test(-1);
  // Cleared so that the ENOMEM of the first failure cannot be mistaken for a result of the second.
  // A clock reading of -1 stands for a failed read.
  status = 0;
  EXPECT_EQ(handle_new(&status), nullptr);
  EXPECT_EQ(status, -1) << "the clock cannot be read";
  EXPECT_EQ(handle_count(), 1u);
}

// Ids stay within 1 to 2'147'483'647. After the top one the count goes on at 1, finds 1 and 2 live
// and settles on 3. Releasing 1 does not pull the count back, so the next id is 4, which leaves 2,
// the top id, 3 and 4 live.
TEST_F(HandleTableTest, IdsWrapPastTheTopOfTheRangeSkippingLiveOnes) {
  constexpr int32_t kTop = std::numeric_limits<int32_t>::max();
  clock_set_for_test(1);
  handle_entry* one = make_env();
  handle_entry* two = make_env();
  ASSERT_EQ(one->id, 1);
  ASSERT_EQ(two->id, 2);
  clock_set_for_test(kTop);
  EXPECT_EQ(make_env()->id, kTop) << "the clock's second while it fits";
  EXPECT_EQ(make_env()->id, 3) << "past the top: round to 1, skipping the live 1 and 2";
  handle_release(one);
  EXPECT_EQ(make_env()->id, 4) << "a freed id is not handed out again soon";
  EXPECT_EQ(handle_count(), 4u);
}

TEST_F(HandleTableTest, IdsKeepComingWithTheClockPast2038) {
  const int64_t past_2038 = (int64_t{1} << 31) + 100;  // 19 January 2038 plus 100 s
  clock_set_for_test(past_2038);
  // Holds every id handed out so far. The entries themselves are released inside the loop, so the
  // table has no live entry that could keep an id from being used again; only the remembered count
  // can.
  std::set<int32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    handle_entry* entry = handle_new(&status);
    ASSERT_NE(entry, nullptr) << "handle " << i << " refused with " << status;
    EXPECT_GT(entry->id, 0);
    EXPECT_TRUE(seen.insert(entry->id).second) << "id " << entry->id << " handed out twice";
    handle_release(entry);  // freed at once: still not handed out again
  }
  // One second on, the clock is far behind the 1000 ids already used up. An id worked out from the
  // clock alone would land on the second one handed out, which is in the set.
  clock_set_for_test(past_2038 + 1);
  int status = 0;
  handle_entry* later = handle_new(&status);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(seen.count(later->id), 0u) << "the clock moving on does not go back to freed ids";
  handle_release(later);
}

// The expected values rest on def_timeout being 300 and maxtimeout 1200, which the fixture does
// not set. The two cases with the top bit set would be negative as signed numbers and slip under
// the limit, so the comparison has to be unsigned.
TEST_F(HandleTableTest, TimeoutRule) {
  struct Case {
    uint32_t requested;
    uint32_t expected;
    const char* label;
  } cases[] = {
      {0, 300, "0 gives def_timeout"},
      {1, 1, "small value as it is"},
      {1200, 1200, "maxtimeout itself"},
      {1201, 1200, "above maxtimeout"},
      {0x80000000u, 1200, "top bit set"},
      {0xffffffffu, 1200, "all bits set"},
  };
  handle_entry* env = make_env();
  for (const Case& c : cases) {
    handle_apply_timeout(env, c.requested);
    EXPECT_EQ(env->timeout, c.expected) << c.label;
  }
}

TEST_F(HandleTableTest, TouchRefreshesOnlyTheEntryAndItsEnvironment) {
  handle_entry* env = make_env();
  handle_entry* db = make(HANDLE_DB, env, env);
  handle_entry* txn = make(HANDLE_TXN, nullptr, env);
  // The parent and the activity owner differ here: the database is the parent, the environment the
  // owner. A touch follows the owner link only, which is why the database keeps its 0.
  handle_entry* cursor = make(HANDLE_CURSOR, db, env);
  EXPECT_EQ(db->last_active, 0) << "a database is not touched when made";

  clock_set_for_test(1'700'000'100);
  handle_touch(cursor);
  EXPECT_EQ(cursor->last_active, 1'700'000'100);
  EXPECT_EQ(env->last_active, 1'700'000'100);
  EXPECT_EQ(db->last_active, 0) << "a cursor's touch leaves its database";
  EXPECT_EQ(txn->last_active, 1'700'000'000);

  clock_set_for_test(-1);
  handle_touch(txn);
  EXPECT_EQ(txn->last_active, 1'700'000'000) << "failed clock changes nothing";
  handle_touch(nullptr);
}

TEST_F(HandleTableTest, DeletingADatabaseReleasesItsCursorsOnly) {
  handle_entry* env = make_env();
  handle_entry* db = make(HANDLE_DB, env, env);
  handle_entry* other_db = make(HANDLE_DB, env, env);
  handle_entry* c1 = make(HANDLE_CURSOR, db, env);
  handle_entry* joined = make(HANDLE_CURSOR, db, env);
  handle_entry* other_cursor = make(HANDLE_CURSOR, other_db, env);
  // A duplicate takes over the parent and owner of its original, which makes it a sibling of c1
  // and not its child. It goes because the database goes.
  handle_entry* dup = make(HANDLE_CURSOR, c1->parent, c1->activity_owner);
  // The ids are copied first because handle_delete frees the entries, and their fields must not be
  // read afterwards.
  int32_t gone[] = {db->id, c1->id, joined->id, dup->id};

  handle_delete(db);
  for (int32_t id : gone) EXPECT_EQ(handle_find(id), nullptr) << id;
  EXPECT_EQ(handle_find(env->id), env);
  EXPECT_EQ(handle_find(other_db->id), other_db);
  EXPECT_EQ(handle_find(other_cursor->id), other_cursor);
  EXPECT_EQ(list_ids(), (std::vector<int32_t>{other_cursor->id, other_db->id, env->id}));
}

TEST_F(HandleTableTest, DeletingATransactionReleasesNestedOnesAtEveryDepth) {
  handle_entry* env = make_env();
  handle_entry* db = make(HANDLE_DB, env, env);
  handle_entry* outer = make(HANDLE_TXN, nullptr, env);
  handle_entry* inner = make(HANDLE_TXN, outer, env);
  handle_entry* inner2 = make(HANDLE_TXN, outer, env);
  handle_entry* innermost = make(HANDLE_TXN, inner, env);
  // This cursor hangs below the database and has no link to any transaction, so it outlives the
  // delete of outer. The sibling transaction shares only the owner, and sharing an owner does not
  // make an entry a descendant.
  handle_entry* cursor_in_txn = make(HANDLE_CURSOR, db, env);
  handle_entry* sibling = make(HANDLE_TXN, nullptr, env);
  int32_t gone[] = {outer->id, inner->id, inner2->id, innermost->id};

  handle_delete(outer);
  for (int32_t id : gone) EXPECT_EQ(handle_find(id), nullptr) << id;
  EXPECT_EQ(list_ids(), (std::vector<int32_t>{sibling->id, cursor_in_txn->id, db->id, env->id}));
}

TEST_F(HandleTableTest, DeletingAnEnvironmentLeavesItsTransactionsWithoutOwner) {
  handle_entry* env = make_env();
  handle_entry* db = make(HANDLE_DB, env, env);
  // A top-level transaction has the environment as owner but no parent. Deletion goes down the
  // parent links, so the transaction and the one nested in it stay, while the database and its
  // cursor go.
  handle_entry* txn = make(HANDLE_TXN, nullptr, env);
  handle_entry* nested = make(HANDLE_TXN, txn, env);
  handle_entry* cursor = make(HANDLE_CURSOR, db, env);
  int32_t db_id = db->id;
  int32_t cursor_id = cursor->id;

  handle_delete(env);
  EXPECT_EQ(handle_find(db_id), nullptr);
  EXPECT_EQ(handle_find(cursor_id), nullptr);
  EXPECT_EQ(handle_find(txn->id), txn);
  EXPECT_EQ(handle_find(nested->id), nested);
  EXPECT_EQ(txn->activity_owner, nullptr) << "no link to the released environment";
  EXPECT_EQ(nested->activity_owner, nullptr);
  // A touch now writes the transaction alone (ASan would catch a write to
  // the released environment).
  clock_set_for_test(1'700'000'050);
  handle_touch(nested);
  EXPECT_EQ(nested->last_active, 1'700'000'050);
  EXPECT_EQ(txn->last_active, 1'700'000'000);
}

TEST_F(HandleTableTest, ReleasingAParentAloneUnlinksItsChildren) {
  handle_entry* env = make_env();
  handle_entry* txn = make(HANDLE_TXN, nullptr, env);
  handle_entry* nested = make(HANDLE_TXN, txn, env);
  // handle_release takes out this one entry, where handle_delete would take the nested transaction
  // too. The child's parent link must be cleared, or it would point at freed memory.
  handle_release(txn);
  EXPECT_EQ(nested->parent, nullptr);
  handle_delete(env);
  EXPECT_EQ(handle_find(nested->id), nested);
  EXPECT_EQ(list_ids(), (std::vector<int32_t>{nested->id}));
}

TEST_F(HandleTableTest, EntriesBeingMadeAreNotReleasedWithTheirParent) {
  handle_entry* env = make_env();
  int status = 0;
  handle_entry* unfilled = handle_new(&status);
  ASSERT_NE(unfilled, nullptr);
  unfilled->parent = env;  // kind still 0
  // Children of kind 0 are passed over, since the procedure that is making them still holds the
  // pointer. That procedure has to release the entry itself if it gives up.
  handle_release_children(env);
  EXPECT_EQ(handle_find(unfilled->id), unfilled);
  handle_release(unfilled);
  EXPECT_EQ(handle_count(), 1u);
}

TEST_F(HandleTableTest, DeepNestingIsReleasedWithoutRecursion) {
  handle_entry* env = make_env();
  handle_entry* top = make(HANDLE_TXN, nullptr, env);
  handle_entry* parent = top;
  // Each transaction is the child of the one before, a chain 200'001 deep counting top. One call
  // frame per level could exhaust the stack. The count of 200'002 adds the environment.
  for (int i = 0; i < 200'000; ++i) parent = make(HANDLE_TXN, parent, env);
  EXPECT_EQ(handle_count(), 200'002u);
  handle_delete(top);
  EXPECT_EQ(list_ids(), (std::vector<int32_t>{env->id}));
}

TEST_F(HandleTableTest, GroupsWalkInListOrder) {
  handle_entry* env1 = make_env();
  handle_entry* db = make(HANDLE_DB, env1, env1);
  handle_entry* txn = make(HANDLE_TXN, nullptr, env1);
  handle_entry* env2 = make_env();
  handle_entry* cursor = make(HANDLE_CURSOR, db, env1);
  std::vector<int32_t> envs, timed;
  for (handle_entry* e = handle_group_first(HandleGroup::kEnvironments); e; e = handle_group_next(e)) {
    envs.push_back(e->id);
  }
  // The timed group holds transactions and cursors together in one list order, newest first. The
  // database is in neither group.
  for (handle_entry* e = handle_group_first(HandleGroup::kTimed); e; e = handle_group_next(e)) {
    timed.push_back(e->id);
  }
  EXPECT_EQ(envs, (std::vector<int32_t>{env2->id, env1->id}));
  EXPECT_EQ(timed, (std::vector<int32_t>{cursor->id, txn->id}));
}

TEST_F(HandleTableTest, EnvCloseById) {
  CallLog log;
  FakeEnvironment refusing(&log, "e", /*close_result=*/22);
  handle_entry* env = make(HANDLE_ENV, nullptr, nullptr, &refusing);
  handle_entry* db = make(HANDLE_DB, env, env);
  handle_entry* txn = make(HANDLE_TXN, nullptr, env);
  int32_t env_id = env->id;
  int32_t db_id = db->id;

  // Both refusals come before any call on the environment object: one id is not in the table, the
  // other belongs to an entry of the wrong kind.
  EXPECT_EQ(env_close_by_id(env_id + 1000, 0), ERR_UNKNOWN_ID) << "no such id";
  EXPECT_EQ(env_close_by_id(txn->id, 0), ERR_UNKNOWN_ID) << "a transaction's id";
  EXPECT_TRUE(log.calls.empty()) << "nothing reached the library";
  EXPECT_EQ(handle_count(), 3u);

  // Moving the clock by 900 seconds makes a stray touch visible: the surviving transaction would
  // then show 1'700'000'900.
  clock_set_for_test(1'700'000'900);
  EXPECT_EQ(env_close_by_id(env_id, 7), 22) << "the close's result";
  EXPECT_EQ(log.calls, (std::vector<std::string>{"env close e flags 7"}));
  EXPECT_EQ(handle_find(env_id), nullptr) << "deleted whatever the close answered";
  EXPECT_EQ(handle_find(db_id), nullptr);
  EXPECT_EQ(handle_find(txn->id), txn);
  EXPECT_EQ(txn->last_active, 1'700'000'000) << "close by id touches nothing";
}

TEST_F(HandleTableTest, TxnAbortById) {
  CallLog log;
  FakeTransaction outer(&log, "t");
  handle_entry* env = make_env();
  handle_entry* txn = make(HANDLE_TXN, nullptr, env, &outer);
  const int32_t txn_id = txn->id;
  // Only the id is kept, since the abort frees this entry. The nested transaction has no object
  // behind it, so an abort call for it as well could not go through a fake.
  const int32_t nested_id = make(HANDLE_TXN, txn, env)->id;
  const int32_t cursor_id = make(HANDLE_CURSOR, txn, env)->id;

  EXPECT_EQ(txn_abort_by_id(txn_id + 1000), ERR_UNKNOWN_ID) << "no such id";
  EXPECT_EQ(txn_abort_by_id(env->id), ERR_UNKNOWN_ID) << "an environment's id";
  EXPECT_TRUE(log.calls.empty()) << "nothing reached the library";

  EXPECT_EQ(txn_abort_by_id(txn_id), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"txn abort t"})) << "one abort: nested ones end with it";
  EXPECT_EQ(handle_find(txn_id), nullptr);
  EXPECT_EQ(handle_find(nested_id), nullptr) << "descendants deleted with it";
  EXPECT_EQ(handle_find(cursor_id), nullptr) << "descendants deleted with it";
  EXPECT_EQ(handle_count(), 1u) << "only the environment stays";
}

// The hook is how the layer above (the client quota) gives back what it
// keeps per entry: every way an entry goes must pass it, each entry once.
std::vector<int32_t>* released_ids = nullptr;

TEST_F(HandleTableTest, TheReleaseHookSeesEveryReleasedEntryOnce) {
  std::vector<int32_t> seen;
  released_ids = &seen;
  // A lambda without captures is used for the hook, so it reaches the test's vector through the
  // file-level pointer, which must be set before any entry is released.
  handle_table_set_release_hook([](handle_entry* entry) { released_ids->push_back(entry->id); });
  handle_entry* env = make_env();
  handle_entry* db = make(HANDLE_DB, env, nullptr);
  handle_entry* cursor = make(HANDLE_CURSOR, db, env);
  handle_entry* txn = make(HANDLE_TXN, nullptr, env);
  const int32_t env_id = env->id, db_id = db->id, cursor_id = cursor->id, txn_id = txn->id;

  handle_release(txn);
  EXPECT_EQ(seen, (std::vector<int32_t>{txn_id}));
  handle_delete(env);
  EXPECT_EQ(seen, (std::vector<int32_t>{txn_id, cursor_id, db_id, env_id})) << "descendants first";
  // The braces evaluate left to right, so the second id is the higher one and the pair is already
  // in ascending order.
  const int32_t left[] = {make_env()->id, make_env()->id};
  seen.clear();
  handle_table_reset();
  // A reset must report both entries, but the order in which it does so is left open, hence the
  // sort.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int32_t>{left[0], left[1]}));

  // The hook goes first and the pointer after it: a hook still installed would write through a
  // null pointer at the next release, in this test or a later one.
  handle_table_set_release_hook(nullptr);
  released_ids = nullptr;
}

}  // namespace
}  // namespace kestrune
