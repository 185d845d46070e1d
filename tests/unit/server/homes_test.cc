// The registered homes: how a -h argument splits into the directory that
// holds the home and the name clients use, refusal of a second home of the
// same name, lookup, and an allocation that fails part way.
#include <gtest/gtest.h>
#include <kestrune/internal/test_hooks.h>
#include <kestrune/store.h>

#include <cerrno>
#include <string>

#include "platform/settings.h"
#include "server/homes.h"

namespace kestrune {
namespace {

// Checks the process-wide list of homes that register_home fills and home_list_head, lookup_home
// and next_home read. A path is cut into a parent directory and a name, the name is the key for
// lookup and for refusing a second home, and new entries go to the head. The list outlives a test,
// so the fixture empties it before and after each one. It also clears the verbose flag first,
// since that flag makes register_home print.
class Homes : public ::testing::Test {
 protected:
  void SetUp() override {
    homes_reset();
    __dbsrv_verbose = 0;
  }
  void TearDown() override {
    homes_reset();
    // The allocation test leaves its loop with a failure armed that never fired. Without this line
    // a later test's allocations could reach it.
    __os_malloc_fail_at(0);
  }
};

TEST_F(Homes, ArgumentSplitsIntoParentAndName) {
  struct Case {
    const char* argument;
    const char* parent_dir;
    const char* name;
  };
  // The last separator left after trimming divides the path: "/srv//c" gives "/srv/" and "c", and
  // "/d" has nothing before its separator, so its parent is empty. Only a path with no such
  // separator gets ".".
  const Case cases[] = {
      {"/srv/envs/a", "/srv/envs", "a"},
      {"/srv/envs/a/", "/srv/envs", "a"},  // trailing separators skipped
      {"/srv/envs/b///", "/srv/envs", "b"},
      {"/srv//c", "/srv/", "c"},           // one separator remains
      {"/d", "", "d"},
      {"e", ".", "e"},                     // a bare name lives here
      {"f/", ".", "f"},
  };
  for (const Case& c : cases) {
    // Two rows share the name "a", so without this reset the second would be refused as a
    // duplicate.
    homes_reset();
    ASSERT_EQ(register_home(c.argument), 0) << c.argument;
    home_entry* entry = home_list_head();
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->home_dir, c.argument) << "the whole argument is what the library opens";
    EXPECT_STREQ(entry->parent_dir, c.parent_dir) << c.argument;
    EXPECT_STREQ(entry->name, c.name) << c.argument;
  }
}

TEST_F(Homes, ArgumentWithoutAComponentIsRefused) {
  for (const char* argument : {"", "/", "///"}) {
    EXPECT_EQ(register_home(argument), EINVAL) << '"' << argument << '"';
    EXPECT_EQ(home_list_head(), nullptr);
  }
}

TEST_F(Homes, SecondHomeOfANameIsRefusedAndLookupFindsTheFirst) {
  ASSERT_EQ(register_home("/data/one"), 0);
  ASSERT_EQ(register_home("/data/two/"), 0);
  testing::internal::CaptureStdout();
  // Only the last component has to match for a refusal. The message names /data, the parent of the
  // home already listed, not /backup.
  EXPECT_EQ(register_home("/backup/one"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Already added home name one, at directory /data\n");

  EXPECT_STREQ(lookup_home("one"), "/data/one");
  EXPECT_STREQ(lookup_home("two"), "/data/two/");
  EXPECT_EQ(lookup_home("three"), nullptr);
  EXPECT_EQ(lookup_home(""), nullptr);
  EXPECT_EQ(lookup_home(nullptr), nullptr);
  EXPECT_STREQ(home_list_head()->name, "two") << "the newest home heads the list";
  // prev_link holds the address of the pointer that leads to an entry, so for the second entry
  // that is the next field of the head.
  EXPECT_EQ(home_list_head()->next->prev_link, &home_list_head()->next);
}

// The administration program, below the server, sees the homes only
// through this walk.
TEST_F(Homes, WalkShowsEveryRegisteredHomeNewestFirst) {
  ASSERT_EQ(register_home("/data/one"), 0);
  ASSERT_EQ(register_home("/data/two/"), 0);
  std::string walked;
  RegisteredHome home{};
  // The return value is the position to pass to the next step, and null both starts and ends the
  // walk.
  for (const void* at = next_home(nullptr, &home); at != nullptr; at = next_home(at, &home)) {
    walked += std::string(home.name) + "=" + home.directory + ";";
  }
  EXPECT_EQ(walked, "two=/data/two/;one=/data/one;");
  homes_reset();
  EXPECT_EQ(next_home(nullptr, &home), nullptr) << "nothing once the homes are forgotten";
}

TEST_F(Homes, VerboseModeAnnouncesEachHome) {
  __dbsrv_verbose = 1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(register_home("/data/one"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Added home one in dir /data\n");
  __dbsrv_verbose = 0;
}

TEST_F(Homes, FailedAllocationRegistersNothingAndLeaksNothing) {
  // Each round fails one later allocation, until register_home finishes before the armed one is
  // reached. That covers every allocation without the test knowing how many there are.
  for (unsigned long n = 1;; ++n) {
    homes_reset();
    __os_malloc_fail_at(n);
    int status = register_home("/data/one");
    if (!__os_malloc_failure_fired()) {
      EXPECT_EQ(status, 0);
      break;
    }
    EXPECT_EQ(status, ENOMEM) << "allocation " << n;
    EXPECT_EQ(home_list_head(), nullptr) << "allocation " << n;
  }
}

}  // namespace
}  // namespace kestrune
