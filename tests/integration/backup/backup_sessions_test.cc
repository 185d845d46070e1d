// The backup sessions' bounds inside the server's own code: an abandoned
// session ends at the sweep once its idle time has passed, its copy thread
// stopped and its slot free again; an idle server wakes for that sweep.
#include <gtest/gtest.h>
#include <kestrune/store.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "handles/handle_table.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "admin/backup_sessions.h"
#include "server/homes.h"
#include "server/idle_sweep.h"

namespace kestrune {
namespace {

// Exercises the backup session table inside the test process under a clock set by hand, so an idle
// deadline is reached by setting a time instead of waiting for it. Tests begin sessions on the
// registered home "alpha", move the clock and call backup_sweep themselves, as the server's loop
// would. A swept session leaves the live count at once, but its copy thread may still count as
// retiring until settle() has seen it stop. The home registry, clock and sessions outlive a single
// test, so TearDown puts them back.
class BackupSessionsTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrune-backup-sessions-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    home_ = root_ + "/alpha";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    Environment* env = nullptr;
    ASSERT_EQ(db_env_create(&env, 0), 0);
    ASSERT_EQ(env->open(home_.c_str(), KDB_CREATE, 0), 0);
    env->close(0);
    ASSERT_EQ(register_home(home_.c_str()), 0);
    // Deadlines in the tests are computed from a kStart of the same value; the two must stay
    // equal.
    clock_set_for_test(1'000'000);
  }
  void TearDown() override {
    // Comes first because a test may end with sessions open, and their copy threads must stop
    // before the home is unregistered and its files are removed.
    backup_cancel_all(5000);
    clock_use_system();
    homes_reset();
    for (const char* f : {"/alpha/data.mdb", "/alpha/lock.mdb"}) ::unlink((root_ + f).c_str());
    ::rmdir(home_.c_str());
    ::rmdir(root_.c_str());
  }

  // Sweeps until the ended sessions' threads have stopped.
  static void settle() {
    // Sleeps in real time, since threads run on while the test clock stands still. After 500
    // rounds of 10 ms it returns without failing, so a caller that relies on zero checks the count
    // itself.
    for (int i = 0; i < 500 && backup_retiring_count() != 0; ++i) {
      backup_sweep();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string root_, home_;
};

TEST_F(BackupSessionsTest, AbandonedSessionEndsAtTheSweepAfterItsIdleTime) {
  constexpr int64_t kStart = 1'000'000;
  uint32_t session = 0;
  uint64_t bytes = 0;
  ASSERT_EQ(backup_begin("alpha", &session, &bytes), 0);

  clock_set_for_test(kStart + kBackupIdleSeconds - 1);
  backup_sweep();
  ASSERT_EQ(backup_live_count(), 1u) << "not idle long enough";
  admin_backup_chunk_reply reply{};
  // Restarts the idle time one second before it runs out. With a limit of 60 s, a call at +59
  // would move the deadline from +60 to +119: the sweep at +118 keeps the session and the one at
  // +119 ends it.
  backup_chunk(session, 0, 100, &reply);
  ASSERT_EQ(reply.status, 0);
  clock_set_for_test(kStart + 2 * kBackupIdleSeconds - 2);
  backup_sweep();
  EXPECT_EQ(backup_live_count(), 1u) << "the chunk call counts as activity";
  clock_set_for_test(kStart + 2 * kBackupIdleSeconds - 1);
  backup_sweep();
  EXPECT_EQ(backup_live_count(), 0u);
  settle();
  EXPECT_EQ(backup_retiring_count(), 0u) << "the copy thread did not stop";
  backup_chunk(session, 0, 0, &reply);
  EXPECT_EQ(reply.status, ERR_UNKNOWN_ID);
}

TEST_F(BackupSessionsTest, AnIdleServerWakesAtAnAbandonedSessionsDeadline) {
  constexpr int64_t kStart = 1'000'000;
  EXPECT_EQ(idle_sweep_wait_ms(), -1) << "no session, no handle: no wake-up";
  uint32_t first = 0, second = 0;
  uint64_t bytes = 0;
  ASSERT_EQ(backup_begin("alpha", &first, &bytes), 0);
  clock_set_for_test(kStart + 20);
  ASSERT_EQ(backup_begin("alpha", &second, &bytes), 0);
  EXPECT_EQ(backup_sweep_due(), kStart + kBackupIdleSeconds) << "the earlier session's deadline";

  struct Case {
    int64_t clock;
    // Equal bounds demand an exact wait. One second before the deadline only a range can be given,
    // because the rest of the current second differs from run to run.
    int64_t longest_ms, shortest_ms;
    const char* what;
  };
  const Case cases[] = {
      {kStart + 1, 1000, 1000, "far off: capped, so that a moved clock is seen within a second"},
      {kStart + kBackupIdleSeconds - 1, 1001, 1, "one second off: until the clock's next second"},
      {kStart + kBackupIdleSeconds, 0, 0, "due"},
  };
  // Nothing is swept in this loop, so the last case leaves the clock at the first session's
  // deadline for the sweep that follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_set_for_test(c.clock);
    const int64_t wait = idle_sweep_wait_ms();
    EXPECT_LE(wait, c.longest_ms);
    EXPECT_GE(wait, c.shortest_ms);
  }

  // The turn the loop runs when it wakes ends the first session alone.
  backup_sweep();
  EXPECT_EQ(backup_live_count(), 1u);
  EXPECT_EQ(backup_sweep_due(), kStart + 20 + kBackupIdleSeconds);
  const int64_t wait = idle_sweep_wait_ms();
  EXPECT_GE(wait, 0);
  // Whether the ended session's thread has already stopped depends on scheduling, so the shorter
  // bound applies only while it is still retiring.
  if (backup_retiring_count() != 0) {
    EXPECT_LE(wait, kRetiringPollMs) << "until its copy thread has stopped";
  }
  clock_set_for_test(kStart + 20 + kBackupIdleSeconds);
  EXPECT_EQ(idle_sweep_wait_ms(), 0);
  backup_sweep();
  settle();
  EXPECT_EQ(backup_live_count(), 0u);
  EXPECT_EQ(idle_sweep_wait_ms(), -1) << "nothing left to wake for";
}

TEST_F(BackupSessionsTest, BeginsBeyondTheLimitAreRefusedUntilASlotIsFree) {
  uint32_t sessions[kMaxBackups];
  uint64_t bytes = 0;
  for (uint32_t& s : sessions) ASSERT_EQ(backup_begin("alpha", &s, &bytes), 0);
  uint32_t extra = 0;
  EXPECT_EQ(backup_begin("alpha", &extra, &bytes), EBUSY);
  // Asked while every slot is taken: an unknown or null home is reported as such, not as EBUSY.
  EXPECT_EQ(backup_begin("beta", &extra, &bytes), ERR_UNKNOWN_HOME);
  EXPECT_EQ(backup_begin(nullptr, &extra, &bytes), ERR_UNKNOWN_HOME);
  ASSERT_EQ(backup_end(sessions[0]), 0);
  settle();
  EXPECT_EQ(backup_begin("alpha", &extra, &bytes), 0);
  // A reused slot gets a new id, so a client still holding the old one cannot reach the new
  // session.
  EXPECT_NE(extra, sessions[0]);
}

// A backup makes its environment handle through the library's seam, like
// every other part of the server: a factory put in place there is the one
// asked, and its answer is the begin's.
int refusing_factory(Environment**, uint32_t) { return EMFILE; }

TEST_F(BackupSessionsTest, BeginMakesItsEnvironmentThroughTheLibrarySeam) {
  library_set_env_factory(&refusing_factory);
  uint32_t session = 0;
  uint64_t bytes = 0;
  const int refused = backup_begin("alpha", &session, &bytes);
  // Restored before the answer is checked, so that the begin below and later tests get the
  // library's own environments.
  library_set_env_factory(nullptr);
  EXPECT_EQ(refused, EMFILE) << "the factory's answer";
  EXPECT_EQ(backup_live_count() + backup_retiring_count(), 0u) << "no session left behind";
  EXPECT_EQ(backup_begin("alpha", &session, &bytes), 0) << "the library again once the factory is restored";
}

}  // namespace
}  // namespace kestrune
