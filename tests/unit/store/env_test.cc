// Environments: open and recovery, the registry, the error stream, and the
// free helpers (strerror, version, number parsing, allocation hooks).
#include <gtest/gtest.h>
#include <kestrune/internal/compat.h>
#include <kestrune/internal/test_hooks.h>
#include <kestrune/store.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lock_probe.h"
#include "temp_home.h"

using namespace kestrune;

namespace {

// Drives environment handles against temporary homes and judges them by status codes, by the text
// they write to an error stream and by the descriptors and locks the process holds. Handles opened
// on one home share state, so several tests keep one handle open while another opens or removes
// the same home. Each handle is made with db_env_create, configured, opened and then closed, also
// when the open failed. The remaining tests cover the free helpers and the countdown of the
// allocation hook, which has to be set back to 0 after use.
constexpr uint32_t kRecoveryFlags = 0x123e1;

// Captures what the library writes to an error stream.
class Capture {
 public:
  // The temporary file goes away when it is closed. An environment that writes to it must be
  // closed, or given another stream, before the Capture is destroyed.
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  // Flushes and rereads the file from its start, so each call answers everything written so far
  // and not just what is new.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(Environment, RecoveryOpenOfAFreshHomeThenReopen) {
  TempHome home;
  // The first round finds an empty home and has to create its files; the second opens the files
  // the first one left.
  for (int round = 0; round < 2; ++round) {
    Environment* env = nullptr;
    ASSERT_EQ(db_env_create(&env, 0), 0);
    ASSERT_EQ(env->open(home.c_str(), kRecoveryFlags, 0), 0) << "round " << round;
    EXPECT_EQ(env->close(0), 0);
  }
}

TEST(Environment, MissingHomeAndMissingFilesAreReported) {
  TempHome home;
  struct Case {
    std::string home;
    uint32_t flags;
    int want;
  } cases[] = {
      {home.path() + "/absent", kRecoveryFlags, ENOENT},
      {home.path(), KDB_INIT_TXN, ENOENT},  // no files and no create
      {home.path(), 0x80000000u, EINVAL},   // an unknown flag
  };
  for (const Case& c : cases) {
    Environment* env = nullptr;
    ASSERT_EQ(db_env_create(&env, 0), 0);
    Capture cap;
    env->set_errfile(cap.file());
    env->set_errpfx("prog");
    int ret = env->open(c.home.c_str(), c.flags, 0);
    EXPECT_EQ(ret, c.want) << c.home;
    env->err(ret, "DBENV->open");
    // The stream was set before the open, so exact equality also shows that the failed open wrote
    // nothing of its own. For ENOENT the line is "prog: DBENV->open: " followed by the text
    // db_strerror gives for it.
    EXPECT_EQ(cap.text(), std::string("prog: DBENV->open: ") + db_strerror(c.want) + "\n");
    env->close(0);
  }
}

TEST(Environment, ErrWithoutPrefixAndFormatting) {
  Environment* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  Capture cap;
  env->set_errfile(cap.file());
  // The handle was never opened, so reporting must work without a home. With no prefix set, the
  // line starts directly with the formatted message.
  env->err(KDB_NOTFOUND, "lookup %d of %s", 7, "x");
  EXPECT_EQ(cap.text(), std::string("lookup 7 of x: ") + db_strerror(KDB_NOTFOUND) + "\n");
  env->close(0);
}

TEST(Environment, ReportsGoToStandardErrorUntilTheStreamIsSetToNull) {
  Environment* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  testing::internal::CaptureStderr();
  env->err(EINVAL, "unset");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("unset: ") + db_strerror(EINVAL) + "\n");
  // Null is a setting of its own, different from never having set a stream: the first report
  // reached standard error, the next one must go nowhere.
  env->set_errfile(nullptr);
  testing::internal::CaptureStderr();
  env->err(EINVAL, "silenced");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  env->close(0);
}

TEST(Environment, VerboseCategoriesWriteBehindThePrefix) {
  TempHome home;
  Environment* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  Capture cap;
  EXPECT_EQ(env->set_verbose(KDB_VERB_CATALOG, 1), 0);
  EXPECT_EQ(env->set_verbose(KDB_VERB_RECOVERY, 1), 0);
  EXPECT_EQ(env->set_verbose(KDB_VERB_CONFLICT, 1), 0);
  // A value that names no category is refused, and the three settings made before it stay in
  // force, as the open below shows for two of them.
  EXPECT_EQ(env->set_verbose(8, 1), EINVAL);
  // Stream and prefix have to be in place before the open, because the messages looked for are
  // written while it runs.
  env->set_errfile(cap.file());
  env->set_errpfx("srv");
  ASSERT_EQ(env->open(home.c_str(), kRecoveryFlags, 0), 0);
  std::string text = cap.text();
  EXPECT_NE(text.find("srv: recovery: "), std::string::npos) << text;
  EXPECT_NE(text.find("srv: catalog: "), std::string::npos) << text;
  env->close(0);
}

TEST(Environment, QuietWhenVerboseIsOff) {
  TempHome home;
  Environment* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  Capture cap;
  env->set_errfile(cap.file());
  ASSERT_EQ(env->open(home.c_str(), kRecoveryFlags, 0), 0);
  // The same kind of open as in the verbose test, on a fresh home too, but with no category
  // switched on.
  EXPECT_EQ(cap.text(), "");
  env->close(0);
}

TEST(Environment, OpenTwiceOnOneHandleIsRefused) {
  TempHome home;
  Environment* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  ASSERT_EQ(env->open(home.c_str(), KDB_CREATE | KDB_INIT_TXN, 0), 0);
  EXPECT_EQ(env->open(home.c_str(), KDB_CREATE | KDB_INIT_TXN, 0), EINVAL);
  EXPECT_EQ(env->set_cachesize(0, 1 << 20, 1), EINVAL);  // after open
  env->close(0);
}

TEST(Environment, CacheSizeIsValidated) {
  Environment* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  // The refused calls go wrong in different arguments: a size of 1024 is too small, and a last
  // argument of 0 or 101 is out of range. The accepted call shows that the second argument may be
  // 0 when the first is not.
  EXPECT_EQ(env->set_cachesize(0, 1024, 1), EINVAL);
  EXPECT_EQ(env->set_cachesize(0, 1 << 20, 0), EINVAL);
  EXPECT_EQ(env->set_cachesize(0, 1 << 20, 101), EINVAL);
  EXPECT_EQ(env->set_cachesize(1, 0, 4), 0);
  env->close(0);
}

TEST(Environment, RemoveIsRefusedWhileAnotherHandleHasTheHomeOpen) {
  TempHome home;
  Environment* a = nullptr;
  ASSERT_EQ(db_env_create(&a, 0), 0);
  ASSERT_EQ(a->open(home.c_str(), KDB_CREATE, 0), 0);
  Environment* b = nullptr;
  ASSERT_EQ(db_env_create(&b, 0), 0);
  EXPECT_EQ(b->remove(home.c_str(), 0), EBUSY);
  EXPECT_EQ(a->close(0), 0);
  // The handle is not used again after remove, whether that worked or not; the second attempt gets
  // a new one.
  ASSERT_EQ(db_env_create(&b, 0), 0);
  EXPECT_EQ(b->remove(home.c_str(), 0), 0);
  Environment* c = nullptr;
  ASSERT_EQ(db_env_create(&c, 0), 0);
  EXPECT_EQ(c->open(home.c_str(), 0, 0), ENOENT);  // the files are gone
  c->close(0);
}

// The Datum points into the string and copies nothing, so the string must outlive it and stay
// unchanged while it is in use. That is why callers pass a named string and not a temporary.
Datum datum_of(std::string& s) {
  Datum d{};
  d.data = s.data();
  d.size = static_cast<uint32_t>(s.size());
  return d;
}

// Handles opening one fresh home at the same moment, each from its own
// thread: every one that may create the home opens it and writes through
// it, and all share one environment. A handle that may not create it
// either shares it or finds no home (ENOENT); its failed opening must not
// leave an unopened environment for the others.
TEST(Environment, HandlesOpeningOneHomeAtOnceShareOneOpenedEnvironment) {
  struct Case {
    const char* label;
    bool every_handle_creates;
  };
  constexpr Case kCases[] = {{"every handle creates", true}, {"every other handle may not create", false}};
  constexpr int kHandles = 8;
  for (const Case& c : kCases) {
    // Which thread gets there first differs from run to run, so each case is repeated on a fresh
    // home.
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(c.label) + ", round " + std::to_string(round));
      TempHome home;
      std::vector<Environment*> envs(kHandles, nullptr);
      // -1 marks a step that was never reached, so it cannot be mistaken for a success.
      std::vector<int> opened(kHandles, -1), wrote(kHandles, -1);
      // In the second case handles 0, 2, 4 and 6 may create the home. Handle 0 may do so in both
      // cases, and the checks after the join rely on it being open.
      auto creates = [&](int i) { return c.every_handle_creates || i % 2 == 0; };
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kHandles; ++i) {
        // i is captured by value because the loop goes on changing it. Each thread writes only the
        // elements at its own index, so the vectors need no lock.
        threads.emplace_back([&, i] {
          if (db_env_create(&envs[i], 0) != 0) return;
          envs[i]->set_errfile(nullptr);
          // Each thread announces itself and then waits for the count to reach 8, so that the
          // opens start as close together as possible.
          ++ready;
          while (ready.load() < kHandles) std::this_thread::yield();
          opened[i] = envs[i]->open(home.c_str(), (creates(i) ? KDB_CREATE : 0) | KDB_INIT_TXN, 0);
          if (opened[i] != 0) return;
          Database* db = nullptr;
          if ((wrote[i] = db_create(&db, envs[i], 0)) != 0) return;
          std::string key = "k" + std::to_string(i);
          Datum k = datum_of(key), d = datum_of(key);
          // wrote takes the status of the last step tried: the put runs only after a successful
          // open, and the database is closed either way.
          wrote[i] = db->open("t.db", nullptr, KDB_BTREE, KDB_CREATE, 0);
          if (wrote[i] == 0) wrote[i] = db->put(nullptr, &k, &d, 0);
          db->close(0);
        });
      }
      // opened and wrote may be read only once all threads have ended.
      for (std::thread& t : threads) t.join();
      for (int i = 0; i < kHandles; ++i) {
        if (creates(i)) {
          EXPECT_EQ(opened[i], 0) << "open of handle " << i;
        } else if (opened[i] != 0) {
          EXPECT_EQ(opened[i], ENOENT) << "open of handle " << i;
        }
        if (opened[i] == 0) {
          EXPECT_EQ(wrote[i], 0) << "write through handle " << i;
        }
      }
      // Starts at 1 so that handle 0 alone keeps the home open. The remove below must still see it
      // as busy, which fails if closing the others, including those whose open failed, gave up the
      // shared environment too early.
      for (int i = 1; i < kHandles; ++i) envs[i]->close(0);
      Environment* remover = nullptr;
      ASSERT_EQ(db_env_create(&remover, 0), 0);
      EXPECT_EQ(remover->remove(home.c_str(), 0), EBUSY) << "the first handle still holds the home";
      Database* db = nullptr;
      ASSERT_EQ(db_create(&db, envs[0], 0), 0);
      ASSERT_EQ(db->open("t.db", nullptr, KDB_BTREE, 0, 0), 0);
      // All keys are read through handle 0, so a write that went to a separate environment would
      // be missed here. Handles that found no home wrote nothing and are skipped.
      for (int i = 0; i < kHandles; ++i) {
        if (opened[i] != 0) continue;
        std::string key = "k" + std::to_string(i);
        Datum k = datum_of(key), d{};
        EXPECT_EQ(db->get(nullptr, &k, &d, 0), 0) << "the write of handle " << i;
      }
      db->close(0);
      envs[0]->close(0);
    }
  }
}

TEST(Environment, ForcedRemoveAndReopen) {
  TempHome home;
  Environment* a = nullptr;
  ASSERT_EQ(db_env_create(&a, 0), 0);
  ASSERT_EQ(a->open(home.c_str(), KDB_CREATE, 0), 0);
  Environment* b = nullptr;
  ASSERT_EQ(db_env_create(&b, 0), 0);
  EXPECT_EQ(b->remove(home.c_str(), KDB_FORCE), 0);
  Environment* c = nullptr;
  ASSERT_EQ(db_env_create(&c, 0), 0);
  // The files are gone, so this open needs KDB_CREATE, and it must work although a still holds the
  // removed home.
  EXPECT_EQ(c->open(home.c_str(), KDB_CREATE, 0), 0);
  c->close(0);
  // The handle on the removed home is closed last, after a new home has come and gone at the same
  // path.
  a->close(0);
}

// Descriptors of this process open on `path`'s file.
int descriptors_on(const std::string& path) {
  // Device and inode identify the file, so a descriptor counts whatever path it was opened by. The
  // answer is -1 when the path itself cannot be examined.
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return -1;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st;
    // stat follows the link to the open file. Entries that cannot be examined are passed over, and
    // the descriptor used for the listing itself refers to a directory, so it never matches the
    // lock file.
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) ++count;
  }
  return count;
}

// The store keeps a descriptor of the lock file of its own; closing one
// drops every lock the process holds on the file, LMDB's included, and a
// second process would then reset the reader table of a home in use.
TEST(Environment, AnOpenHomeStaysLockedForOtherProcesses) {
  TempHome home;
  Environment* env = nullptr;
  ASSERT_EQ(db_env_create(&env, 0), 0);
  ASSERT_EQ(env->open(home.c_str(), KDB_CREATE | KDB_INIT_TXN, 0), 0);
  EXPECT_TRUE(lock_file_held_for_others(home.path()));
  ASSERT_EQ(env->close(0), 0);
  // Seeing the lock go with the close shows that the probe can tell the two states apart.
  EXPECT_FALSE(lock_file_held_for_others(home.path()));
}

// A forced remove that fails before the files are gone leaves the home to
// the handles still open: a later open shares their LMDB environment
// instead of opening the same files a second time, which would reset the
// lock file under the first.
TEST(Environment, ForcedRemoveThatFailsLeavesTheHomeToTheHandlesStillOpen) {
  TempHome home;
  const std::string lock = home.path() + "/lock.mdb";
  Environment* a = nullptr;
  ASSERT_EQ(db_env_create(&a, 0), 0);
  ASSERT_EQ(a->open(home.c_str(), KDB_CREATE, 0), 0);
  // Taken while exactly one handle is open and used as the yardstick below, so the test does not
  // depend on how many descriptors one environment needs.
  const int one_environment = descriptors_on(lock);
  // Rules out -1 and 0, with which the comparison in the loop would say nothing.
  ASSERT_GT(one_environment, 0);
  // Starts as ENOMEM to enter the loop, which goes on while the remove runs out of memory. Any
  // other status ends it, and the final check accepts only 0, so reaching the bound of 100 fails
  // as well.
  int rc = ENOMEM;
  for (unsigned long n = 1; rc == ENOMEM && n < 100; ++n) {
    Environment* b = nullptr;
    ASSERT_EQ(db_env_create(&b, 0), 0);
    __os_malloc_fail_at(n);
    rc = b->remove(home.c_str(), KDB_FORCE);
    __os_malloc_fail_at(0);
    if (rc == ENOMEM) {
      Environment* c = nullptr;
      ASSERT_EQ(db_env_create(&c, 0), 0);
      // Opened without KDB_CREATE, so it can succeed only on files that survived the failed
      // remove.
      ASSERT_EQ(c->open(home.c_str(), 0, 0), 0) << "the files are still there";
      EXPECT_EQ(descriptors_on(lock), one_environment) << "allocation " << n << ": LMDB opened the home twice";
      // Closed before the next attempt, so that a is again the only handle on the home.
      c->close(0);
    }
  }
  EXPECT_EQ(rc, 0);
  a->close(0);
}

TEST(Strerror, ExplainsLibraryAndSystemCodes) {
  for (int code : {KDB_NOTFOUND, KDB_KEYEXIST, KDB_KEYEMPTY, KDB_LOCK_DEADLOCK, KDB_LOCK_NOTGRANTED, KDB_RUNRECOVERY,
                   KDB_OLD_VERSION}) {
    std::string text = db_strerror(code);
    // rfind with position 0 looks at the start of the text only, which makes this a prefix test.
    EXPECT_EQ(text.rfind("KDB_", 0), 0u) << code;
  }
  EXPECT_STREQ(db_strerror(ENOENT), std::strerror(ENOENT));
  EXPECT_STREQ(db_strerror(EINVAL), std::strerror(EINVAL));
  // Codes that neither the library nor the system defines must still give some text, since callers
  // print the result without a null check.
  EXPECT_NE(db_strerror(-12345), nullptr);
  EXPECT_NE(db_strerror(1 << 20), nullptr);
}

TEST(Version, NumbersAndText) {
  int major = -1, minor = -1, patch = -1;
  std::string text = db_version(&major, &minor, &patch);
  EXPECT_EQ(major, KDB_VERSION_MAJOR);
  EXPECT_EQ(minor, KDB_VERSION_MINOR);
  EXPECT_EQ(patch, KDB_VERSION_PATCH);
  EXPECT_EQ(text, db_version(nullptr, nullptr, nullptr));
}

TEST(GetLong, AcceptsNumbersWithinBoundsOnly) {
  struct Case {
    const char* text;
    int want;
    long value;
  } cases[] = {
      {"42", 0, 42}, {"-3", EINVAL, 0}, {"1", 0, 1},       {"2147483647", 0, 2147483647},
      {"2147483648", EINVAL, 0},        {"12x", EINVAL, 0}, {"", EINVAL, 0},
      {" 5", EINVAL, 0},                {"99999999999999999999999", EINVAL, 0},
  };
  for (const Case& c : cases) {
    // A marker outside the accepted range of 1 to 2147483647, so that an untouched result can be
    // told from a stored one.
    long stored = -77;
    testing::internal::CaptureStderr();
    // The table probes both ends: 1 and 2147483647 pass, -3 and 2147483648 do not. The text " 5"
    // must be refused although strtol would skip the blank, "12x" for its tail, and the longest
    // number because it does not fit a long.
    int ret = __db_getlong(nullptr, "prog", c.text, 1, 2147483647, &stored);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, c.want) << '"' << c.text << '"';
    if (c.want == 0) {
      EXPECT_EQ(stored, c.value) << c.text;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(stored, -77) << "stored nothing for " << c.text;
      EXPECT_EQ(err.rfind("prog: ", 0), 0u) << err;
      EXPECT_NE(err.find(std::string("\"") + c.text + "\""), std::string::npos) << err;
    }
  }
}

TEST(Rpath, LastSeparatorOrNull) {
  const char* path = "/srv/envs/a";
  // The result points into the argument, so it is compared as a pointer: the last slash of
  // "/srv/envs/a" is at index 9.
  EXPECT_EQ(__db_rpath(path), path + 9);
  EXPECT_EQ(__db_rpath("plain"), nullptr);
  const char* root = "/";
  // A separator in first place is still found and must not be confused with the null that means
  // none.
  EXPECT_EQ(__db_rpath(root), root);
}

TEST(OsMalloc, CountdownFailsTheNthCallOnce) {
  void* blocks[3] = {};
  // With 2 the first call succeeds, the second fails and leaves its pointer null, and the third
  // succeeds again because the countdown fires a single time.
  __os_malloc_fail_at(2);
  EXPECT_EQ(__os_malloc(nullptr, 8, nullptr, &blocks[0]), 0);
  EXPECT_FALSE(__os_malloc_failure_fired());
  EXPECT_EQ(__os_malloc(nullptr, 8, nullptr, &blocks[1]), ENOMEM);
  EXPECT_EQ(blocks[1], nullptr);
  EXPECT_TRUE(__os_malloc_failure_fired());
  EXPECT_EQ(__os_malloc(nullptr, 8, nullptr, &blocks[2]), 0);
  // blocks[1] is still null at this point and goes through the same free.
  for (void* b : blocks) __os_free(b, 8);
  __os_malloc_fail_at(0);
}

TEST(OsMalloc, EnvironmentOpenUnderAllocationFailures) {
  TempHome home;
  // All runs share one home, so later runs also have to cope with whatever an earlier failed open
  // left there.
  for (unsigned long n = 1;; ++n) {
    __os_malloc_fail_at(n);
    Environment* env = nullptr;
    int ret = db_env_create(&env, 0);
    if (ret == 0) {
      ret = env->open(home.c_str(), kRecoveryFlags, 0);
      // Closing follows a failed open too, and ret keeps the status of the open.
      env->close(0);
    }
    bool fired = __os_malloc_failure_fired();
    __os_malloc_fail_at(0);
    if (!fired) {
      EXPECT_EQ(ret, 0);
      break;
    }
    EXPECT_EQ(ret, ENOMEM) << "failure at allocation " << n;
    ASSERT_LT(n, 10000u);
  }
}

}  // namespace
