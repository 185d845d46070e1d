// The sweep of a server that no call wakes, against the test clock: how
// long the loop may wait, and that the turn which ends then runs the sweep
// exactly when it is due.
#include "server/idle_sweep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "fakes.h"
#include "handles/handle_table.h"
#include "handles/timeout_sweep.h"
#include "platform/clock.h"
#include "platform/settings.h"

namespace kestrune {
namespace {

// Checks that the wait offered to the server loop and the sweep that follows agree on one due
// time. A single environment handle with a ten-second timeout is registered at T, the clock is
// moved by hand, and the fake environment's log shows when the sweep closes it. The handle table,
// the sweep's state, the clock and idletimeout are shared by the process, so the fixture sets them
// up and puts them back. The clock counts seconds, the waits milliseconds.
constexpr int64_t T = 1'700'000'000;

class IdleSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_idle_ = idletimeout;
    handle_table_reset();
    timeout_sweep_reset();
    idletimeout = 10;
    clock_set_for_test(T);
  }
  void TearDown() override {
    handle_table_reset();
    timeout_sweep_reset();
    clock_use_system();
    idletimeout = saved_idle_;
  }

  // Declared before environment_, which is constructed with its address.
  test::CallLog log_;
  test::FakeEnvironment environment_{&log_, "e"};
  int32_t saved_idle_ = 0;
};

TEST_F(IdleSweepTest, WaitsUntilDueAndSweepsThen) {
  EXPECT_EQ(idle_sweep_wait_ms(), -1) << "nothing can expire: no limit";

  int status = 0;
  handle_entry* entry = handle_new(&status);
  ASSERT_NE(entry, nullptr);
  entry->kind = HANDLE_ENV;
  entry->object = &environment_;
  entry->activity_owner = entry;
  // A timeout of 0 takes the default, here the 10 seconds in idletimeout.
  handle_apply_timeout(entry, 0);
  handle_touch(entry);
  timeout_sweep();
  // A handle last used at T is still within its timeout at T + 10, so the first second past it is
  // T + 10 + 1.
  ASSERT_EQ(timeout_sweep_due(), T + 11);

  struct Case {
    int64_t clock;
    int64_t longest_ms, shortest_ms;
    const char* what;
  };
  const Case cases[] = {
      {T, 1000, 1000, "ten seconds off: capped, so that a moved clock is seen within a second"},
      {T + 10, 1001, 1, "one second off: until the clock's next second"},
      {T + 11, 0, 0, "due"},
      {T + 500, 0, 0, "overdue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_set_for_test(c.clock);
    const int64_t wait = idle_sweep_wait_ms();
    EXPECT_LE(wait, c.longest_ms);
    EXPECT_GE(wait, c.shortest_ms);
  }

  clock_set_for_test(T + 10);
  idle_sweep_when_due();
  EXPECT_TRUE(log_.calls.empty()) << "not due yet";
  clock_set_for_test(T + 11);
  idle_sweep_when_due();
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"env close e flags 0"}));
  EXPECT_EQ(handle_count(), 0u);
  EXPECT_EQ(idle_sweep_wait_ms(), -1);

  // With the table empty the answer is -1 even though the clock reads as failed.
  clock_set_for_test(-1);
  EXPECT_EQ(idle_sweep_wait_ms(), -1) << "nothing left that a failing clock could hold up";
}

}  // namespace
}  // namespace kestrune
