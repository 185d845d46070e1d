// The timeout sweep against a test clock and recording fakes: what expires
// and when, the earliest-deadline shortcut, what goes with an expired
// handle, and the verbose lines.
#include "handles/timeout_sweep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "handles/handle_table.h"
#include "platform/clock.h"
#include "platform/settings.h"

namespace kestrune {
namespace {

using test::CallLog;
using test::FakeCursor;
using test::FakeEnvironment;
using test::FakeTransaction;

// Whole seconds, held in 64 bits; tests write clock readings and deadlines as offsets from it, so
// T + 11 means eleven seconds after the fixture starts.
constexpr int64_t T = 1'700'000'000;

// The handle table, the sweep's recorded deadline, the clock, the three limits and the verbose
// flag are all process-wide, so the fixture saves or resets each of them around every test. Table
// entries hold raw pointers to the fakes, which the fixture owns.
class TimeoutSweepTest : public ::testing::Test {
 protected:
  // The globals are saved before anything is changed. Verbose is switched on because most tests
  // compare the printed lines; the three limits keep their current values until a test sets them.
  void SetUp() override {
    saved_[0] = def_timeout;
    saved_[1] = maxtimeout;
    saved_[2] = idletimeout;
    saved_[3] = __dbsrv_verbose;
    handle_table_reset();
    timeout_sweep_reset();
    __dbsrv_verbose = 1;
    at(T);
  }
  // The table is emptied here, while the fakes its entries point to are still alive: the member
  // vectors are destroyed only after TearDown.
  void TearDown() override {
    handle_table_reset();
    timeout_sweep_reset();
    clock_use_system();
    def_timeout = saved_[0];
    maxtimeout = saved_[1];
    idletimeout = saved_[2];
    __dbsrv_verbose = saved_[3];
  }

  static void at(int64_t seconds) { clock_set_for_test(seconds); }

  // Runs one sweep at `seconds` and answers what it wrote to standard output.
  static std::string sweep_at(int64_t seconds) {
    // The clock stays at this second after the sweep, so a later touch or new handle without its
    // own at() is dated from here.
    at(seconds);
    ::testing::internal::CaptureStdout();
    timeout_sweep();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // Builds an entry by hand. Kind and owner are filled in before the touch, because a touch also
  // counts as activity for the owning environment.
  handle_entry* fill(uint32_t kind, void* object, handle_entry* parent, handle_entry* owner, uint32_t timeout) {
    int status = 0;
    handle_entry* entry = handle_new(&status);
    EXPECT_NE(entry, nullptr);
    entry->kind = kind;
    entry->object = object;
    entry->parent = parent;
    // An environment is its own activity owner; every other kind reports its use to the
    // environment passed in.
    entry->activity_owner = kind == HANDLE_ENV ? entry : owner;
    // Databases get neither a timeout nor a first touch: they have no deadline of their own here
    // and go when their environment closes.
    if (kind != HANDLE_DB) {
      handle_apply_timeout(entry, timeout);
      handle_touch(entry);
    }
    return entry;
  }
  handle_entry* env(const std::string& name, uint32_t timeout = 0) {
    envs_.push_back(std::make_unique<FakeEnvironment>(&log_, name));
    return fill(HANDLE_ENV, envs_.back().get(), nullptr, nullptr, timeout);
  }
  // The parent is an enclosing transaction, null for a top-level one; the environment is linked
  // only as activity owner. The timeout is copied from the environment's entry, so it is already
  // limited by maxtimeout.
  handle_entry* txn(const std::string& name, handle_entry* environment, handle_entry* parent = nullptr) {
    txns_.push_back(std::make_unique<FakeTransaction>(&log_, name));
    return fill(HANDLE_TXN, txns_.back().get(), parent, environment, environment->timeout);
  }
  handle_entry* db(handle_entry* environment) { return fill(HANDLE_DB, nullptr, environment, environment, 0); }
  // The environment is reached through the database's activity owner, so the database must still
  // belong to a live environment.
  handle_entry* cursor(const std::string& name, handle_entry* database) {
    cursors_.push_back(std::make_unique<FakeCursor>(&log_, name));
    handle_entry* environment = database->activity_owner;
    return fill(HANDLE_CURSOR, cursors_.back().get(), database, environment, environment->timeout);
  }

  // The caller supplies the words before the number, since environments and transactions print
  // "env id " and "txn id " but cursors print just "cursor ".
  static std::string line(const char* what, int32_t id) { return std::string("Timing out ") + what + std::to_string(id) + "\n"; }

  // Declared before the fakes that write to it, so it is destroyed after them.
  CallLog log_;
  std::vector<std::unique_ptr<FakeEnvironment>> envs_;
  std::vector<std::unique_ptr<FakeTransaction>> txns_;
  std::vector<std::unique_ptr<FakeCursor>> cursors_;
  int saved_[4] = {};
};

TEST_F(TimeoutSweepTest, IdleEnvironmentsCloseNewestFirstWithTheirDatabasesAndCursors) {
  idletimeout = 10;
  handle_entry* old1 = env("old1");
  handle_entry* database = db(old1);
  handle_entry* cur = cursor("c", database);
  handle_entry* old2 = env("old2");
  // Ids are copied while the entries are live, because the lookups after the sweep need them once
  // the entries are gone.
  int32_t old1_id = old1->id, old2_id = old2->id, db_id = database->id, cur_id = cur->id;
  // The cursor's deadline (300 s) is far off; take it out of the picture.
  handle_release(cur);
  at(T + 5);
  // Created at T+5, so its idle deadline is T+15 and it survives the sweep at T+11 that closes the
  // two made at T.
  handle_entry* fresh = env("fresh");

  EXPECT_EQ(sweep_at(T + 10), "") << "idle time reached but not passed";
  EXPECT_EQ(sweep_at(T + 11), line("env id ", old2_id) + line("env id ", old1_id));
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"env close old2 flags 0", "env close old1 flags 0"}));
  EXPECT_EQ(handle_find(db_id), nullptr);
  EXPECT_EQ(handle_find(cur_id), nullptr);
  EXPECT_EQ(handle_find(fresh->id), fresh);
  // -1 means no transaction or cursor deadline is pending; the remaining environment's idle
  // deadline does not count here.
  EXPECT_EQ(timeout_sweep_next(), -1);
}

TEST_F(TimeoutSweepTest, DeadlineEqualToNowExpiresInTheNextSecond) {
  handle_entry* e = env("e", 5);
  handle_entry* t = txn("t", e);
  EXPECT_EQ(t->timeout, 5u) << "inherited from the environment's timeout";

  EXPECT_EQ(sweep_at(T + 5), "");
  EXPECT_EQ(timeout_sweep_next(), T + 5);
  EXPECT_EQ(sweep_at(T + 5), "") << "swept again in the same second, still not expired";
  // Expiry needs the clock strictly past the deadline: T+6 is later than T+5, while T+5 itself was
  // not.
  EXPECT_EQ(sweep_at(T + 6), line("txn id ", t->id));
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"txn abort t"}));
  EXPECT_EQ(handle_count(), 1u);
  EXPECT_EQ(timeout_sweep_next(), -1);
}

// Both environments are idle past T+10, yet the recorded transaction deadline of T+100 makes the
// sweep at T+50 return before looking at them.
TEST_F(TimeoutSweepTest, PendingDeadlineHoldsOffTheEnvironmentPass) {
  idletimeout = 10;
  handle_entry* idle = env("idle");
  handle_entry* busy = env("busy", 100);
  handle_entry* t = txn("t", busy);
  int32_t idle_id = idle->id, busy_id = busy->id;

  EXPECT_EQ(sweep_at(T + 1), "");
  EXPECT_EQ(timeout_sweep_next(), T + 100);
  EXPECT_EQ(sweep_at(T + 50), "") << "before the earliest deadline the sweep ends at once";
  EXPECT_EQ(handle_find(idle_id), idle);
  // The shortcut applies only before the recorded deadline. At T+100 the sweep runs in full and
  // closes both environments, but the transaction, due at exactly T+100, stays one more second.
  EXPECT_EQ(sweep_at(T + 100), line("env id ", busy_id) + line("env id ", idle_id));
  EXPECT_EQ(handle_find(t->id), t) << "a transaction outlives its environment's entry";
  // The link to the closed environment is cleared, so the surviving transaction does not refer to
  // a removed entry.
  EXPECT_EQ(t->activity_owner, nullptr);
  EXPECT_EQ(sweep_at(T + 101), line("txn id ", t->id));
  EXPECT_EQ(handle_count(), 0u);
}

TEST_F(TimeoutSweepTest, UsedEntriesKeepTheirEnvironmentAlive) {
  idletimeout = 10;
  handle_entry* e = env("e", 1000);
  handle_entry* database = db(e);
  at(T + 8);
  // Touching the database moves its environment's idle deadline from T+10 to T+18, so the
  // environment passes the sweep at T+12 and closes at T+19.
  handle_touch(database);
  EXPECT_EQ(sweep_at(T + 12), "");
  EXPECT_EQ(sweep_at(T + 19), line("env id ", e->id));
}

TEST_F(TimeoutSweepTest, ParentTransactionExpiresWhileItsChildIsInUse) {
  handle_entry* e = env("e", 10);
  handle_entry* parent = txn("parent", e);
  handle_entry* child = txn("child", e, parent);
  int32_t child_id = child->id;
  at(T + 8);
  // The child's deadline moves to T+18 while the parent's stays at T+10: use of a child does not
  // extend its parent.
  handle_touch(child);

  EXPECT_EQ(sweep_at(T + 11), line("txn id ", parent->id));
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"txn abort parent"})) << "the child ends with its parent";
  EXPECT_EQ(handle_find(child_id), nullptr);
  // The child's deadline was recorded before its parent expired and stays:
  // one later sweep runs early and finds nothing.
  EXPECT_EQ(timeout_sweep_next(), T + 18);
  // The clock has reached the recorded T+18, so the sweep runs in full, finds no deadline left and
  // resets the record to -1.
  EXPECT_EQ(sweep_at(T + 18), "");
  EXPECT_EQ(timeout_sweep_next(), -1);
}

TEST_F(TimeoutSweepTest, ExpiredCursorIsClosedAloneAndEnvironmentsGoFirst) {
  idletimeout = 20;
  handle_entry* stale = env("stale", 30);
  handle_entry* stale_txn = txn("stale_txn", stale);
  handle_entry* live = env("live", 10);
  handle_entry* database = db(live);
  handle_entry* c1 = cursor("c1", database);
  handle_entry* t1 = txn("t1", live);
  at(T + 15);
  handle_touch(t1);
  // Puts live's idle deadline at T+35, beyond both sweeps below, whereas stale's remains T+20.
  handle_touch(live);

  // c1 was due at T+10 and is newer than stale, yet stale's line comes first: environments are
  // handled in a pass before transactions and cursors.
  EXPECT_EQ(sweep_at(T + 21), line("env id ", stale->id) + line("cursor ", c1->id));
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"env close stale flags 0", "cursor close c1"}));
  EXPECT_EQ(handle_find(database->id), database) << "a cursor's end leaves its database";
  EXPECT_EQ(timeout_sweep_next(), T + 25) << "earliest of t1 (T+25) and stale_txn (T+30)";
  // Both deadlines have passed, and t1 is reported first because it is the newer entry.
  EXPECT_EQ(sweep_at(T + 31), line("txn id ", t1->id) + line("txn id ", stale_txn->id));
}

// T plus the largest 32-bit limit is 3,847,483,647. In signed 32-bit arithmetic that would wrap to
// -447,483,649 and everything would look long expired.
TEST_F(TimeoutSweepTest, LargeLimitsDoNotWrapIntoThePast) {
  idletimeout = std::numeric_limits<int32_t>::max();
  maxtimeout = std::numeric_limits<int32_t>::max();
  handle_entry* e = env("e", 0xffffffffu);
  EXPECT_EQ(e->timeout, static_cast<uint32_t>(maxtimeout));
  handle_entry* t = txn("t", e);
  EXPECT_EQ(sweep_at(T + 1), "");
  EXPECT_EQ(handle_count(), 2u);
  EXPECT_EQ(timeout_sweep_next(), T + std::numeric_limits<int32_t>::max()) << "a deadline beyond 2038";
  EXPECT_EQ(handle_find(t->id), t);
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(TimeoutSweepTest, QuietWithoutVerboseAndInertWithoutAClock) {
  handle_entry* e = env("e", 5);
  handle_entry* t = txn("t", e);
  EXPECT_EQ(sweep_at(T + 1), "");
  EXPECT_EQ(timeout_sweep_next(), T + 5);

  // A clock reading of -1 stands for a failed read; the sweep must neither expire anything nor
  // lose the recorded deadline.
  EXPECT_EQ(sweep_at(-1), "");
  EXPECT_EQ(timeout_sweep_next(), T + 5) << "a failed clock read changes nothing";
  EXPECT_EQ(handle_find(t->id), t);

  __dbsrv_verbose = 0;
  // Verbose controls only the printed line; the log shows that the transaction is still aborted.
  EXPECT_EQ(sweep_at(T + 6), "");
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"txn abort t"}));
}

// The environments are walked only once the clock is past the idle floor,
// the earliest idle deadline the last walk left, lowered since by every
// deadline that came earlier; releases leave it where it was.
TEST_F(TimeoutSweepTest, IdleFloorFollowsTheEarliestIdleDeadline) {
  idletimeout = 10;
  EXPECT_EQ(handle_idle_floor(), std::numeric_limits<int64_t>::max()) << "nothing can expire in an empty table";
  handle_entry* first = env("first");
  at(T + 4);
  handle_entry* second = env("second");
  int32_t first_id = first->id, second_id = second->id;
  // Creating the first environment lowered the floor to T+10, and the second, due at T+14, did not
  // raise it.
  EXPECT_EQ(handle_idle_floor(), T + 10);

  EXPECT_EQ(sweep_at(T + 10), "");
  EXPECT_EQ(sweep_at(T + 11), line("env id ", first_id));
  EXPECT_EQ(handle_idle_floor(), T + 14) << "the walk keeps the deadline of the one left";
  handle_release(second);
  EXPECT_EQ(handle_idle_floor(), T + 14);
  // The floor of T+14 is out of date once its environment is released. It costs one walk that
  // finds nothing, after which the floor returns to the maximum.
  EXPECT_EQ(sweep_at(T + 15), "");
  EXPECT_EQ(handle_idle_floor(), std::numeric_limits<int64_t>::max());
  EXPECT_NE(second_id, 0);
}

// Each way an environment's idle deadline can come before the floor that a
// sweep recorded: the environment still closes in the first second past its
// deadline, as a walk over every environment would close it.
TEST_F(TimeoutSweepTest, IdleDeadlinesEarlierThanTheFloorStillExpire) {
  struct Case {
    const char* what;
    // Makes or touches an entry after the floor was recorded; answers the
    // environment that must close, and sets *deadline to its idle deadline.
    std::function<handle_entry*(handle_entry* old_env, int64_t* deadline)> act;
  };
  const Case cases[] = {
      {"a new environment with a shorter idle limit",
       [this](handle_entry*, int64_t* deadline) {
         at(T + 2);
         // Only the new environment takes this limit. The old one keeps its 10 seconds, otherwise
         // it would be closed in the same sweep.
         idletimeout = 1;
         *deadline = T + 3;
         return env("short");
       }},
      {"its own touch after the clock stepped back",
       [](handle_entry* old_env, int64_t* deadline) {
         at(T - 50);
         // The touch moves the last activity backwards, giving a deadline of T-40, well below the
         // floor of T+10.
         handle_touch(old_env);
         *deadline = T - 40;
         return old_env;
       }},
      {"its database's touch after the clock stepped back",
       [this](handle_entry* old_env, int64_t* deadline) {
         handle_entry* database = db(old_env);
         at(T - 50);
         // The earlier time must reach the owning environment and lower the floor too, although
         // the entry touched is a database.
         handle_touch(database);
         *deadline = T - 40;
         return old_env;
       }},
      {"an environment entry filled but never touched",
       [this](handle_entry*, int64_t* deadline) {
         int status = 0;
         // Filled in without fill(), whose touch would date the entry at the current clock.
         handle_entry* entry = handle_new(&status);
         envs_.push_back(std::make_unique<FakeEnvironment>(&log_, "untouched"));
         entry->kind = HANDLE_ENV;
         entry->object = envs_.back().get();
         entry->activity_owner = entry;
         *deadline = 10;  // last_active 0 + the idle limit; swept at a clock that far back
         return entry;
       }},
  };
  // The cases change the clock and the idle limit, so each starts again from an empty table with a
  // floor of T+10.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handle_table_reset();
    timeout_sweep_reset();
    idletimeout = 10;
    at(T);
    handle_entry* old_env = env("old", 1000);
    EXPECT_EQ(sweep_at(T + 1), "");
    ASSERT_EQ(handle_idle_floor(), T + 10);

    int64_t deadline = 0;
    handle_entry* expiring = c.act(old_env, &deadline);
    int32_t id = expiring->id;
    EXPECT_EQ(sweep_at(deadline), "") << "not before its deadline has passed";
    // Exactly one line is expected, which also shows that no other environment closed. In the
    // first case the sweep is at T+4, still before the old floor of T+10.
    EXPECT_EQ(sweep_at(deadline + 1), line("env id ", id));
  }
}

// The second from which a sweep can end something, as the loop of an idle
// server waits for it: never before the recorded deadline, a second after
// the earliest deadline, and -1 with nothing that can expire.
TEST_F(TimeoutSweepTest, DueSecondIsWhereTheNextSweepEndsSomething) {
  idletimeout = 10;
  EXPECT_EQ(timeout_sweep_due(), -1) << "empty table";

  handle_entry* idle = env("idle");
  EXPECT_EQ(sweep_at(T), "");
  EXPECT_EQ(timeout_sweep_due(), T + 11) << "an environment alone: a second past its idle limit";
  EXPECT_EQ(sweep_at(timeout_sweep_due() - 1), "") << "a second early ends nothing";
  EXPECT_EQ(sweep_at(timeout_sweep_due()), line("env id ", idle->id));
  EXPECT_EQ(timeout_sweep_due(), -1);

  at(T + 20);
  handle_entry* e = env("e", 5);
  handle_entry* t = txn("t", e);
  EXPECT_EQ(sweep_at(T + 20), "");
  EXPECT_EQ(timeout_sweep_due(), T + 26) << "the transaction expires before its environment";
  EXPECT_EQ(sweep_at(T + 26), line("txn id ", t->id));
  EXPECT_EQ(timeout_sweep_due(), T + 31) << "then the environment's idle limit";

  // A transaction with a long timeout holds the environments' pass off: an
  // idle environment closes only once the recorded deadline has come.
  at(T + 40);
  handle_entry* busy = env("busy", 100);
  handle_entry* quiet = env("quiet");
  handle_entry* slow = txn("slow", busy);
  EXPECT_EQ(sweep_at(T + 40), line("env id ", e->id));
  EXPECT_EQ(timeout_sweep_due(), T + 140) << "the recorded deadline gates the idle limit at T + 51";
  EXPECT_EQ(sweep_at(T + 140), line("env id ", quiet->id) + line("env id ", busy->id));
  EXPECT_EQ(timeout_sweep_due(), T + 141) << "the transaction's deadline stays recorded";
  EXPECT_EQ(sweep_at(T + 141), line("txn id ", slow->id));
  EXPECT_EQ(timeout_sweep_due(), -1);
}

}  // namespace
}  // namespace kestrune
