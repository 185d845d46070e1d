// Ending handles while allocations fail: closing a temporary database (by
// itself or with its environment) and a join refused for want of memory.
// Each runs with the nth allocation failing, for n = 1, 2, ... until a run
// completes without the failure firing. Ending a handle never fails, and a
// refused operation keeps nothing alive.
#include <string>

#include "store_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace store_test {
namespace {

// Whether p's memory has been freed, where AddressSanitizer can tell.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanSeeFrees = true;
bool freed(const void* p) { return __asan_address_is_poisoned(p) != 0; }
#else
constexpr bool kCanSeeFrees = false;
bool freed(const void*) { return false; }
#endif

class EndingFailures : public StoreTest {
 protected:
  void TearDown() override {
    __os_malloc_fail_at(0);
    StoreTest::TearDown();
  }
};

// Clearing a temporary database's table allocates; a failure there used to
// leave the non-throwing close with an exception, ending the process.
TEST_F(EndingFailures, TemporaryDatabaseCloseSurvivesEveryAllocationFailure) {
  for (bool with_environment : {false, true}) {
    bool fired = true;
    for (unsigned long n = 1; fired; ++n) {
      SCOPED_TRACE(std::string(with_environment ? "environment close" : "database close") + ", failing allocation " +
                   std::to_string(n));
      Database* db = open_db(nullptr, KDB_BTREE);
      ASSERT_NE(db, nullptr);
      for (const char* k : {"a", "b", "c"}) ASSERT_EQ(put(db, nullptr, k, "v"), 0);
      __os_malloc_fail_at(n);
      if (with_environment) {
        EXPECT_EQ(env->close(0), 0);
        env = nullptr;
      } else {
        EXPECT_EQ(db->close(0), 0);
      }
      fired = __os_malloc_failure_fired();
      __os_malloc_fail_at(0);
      if (with_environment) open_env(KDB_RECOVER);  // recovery drops what the close left
    }
  }
  Database* db = open_db(nullptr, KDB_BTREE);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(put(db, nullptr, "after", "v"), 0);
  db->close(0);
}

// A join that failed to allocate its cursor kept a reference on every
// listed cursor, so closing them never freed them.
TEST_F(EndingFailures, JoinRefusedForMemoryKeepsNoReference) {
  Database* primary = open_db("p.db", KDB_BTREE);
  Database* index = open_db("i.db", KDB_BTREE, KDB_DUPSORT);
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(put(primary, nullptr, "p1", "record"), 0);
  ASSERT_EQ(put(index, nullptr, "colour", "p1"), 0);
  bool fired = true;
  for (unsigned long n = 1; fired; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    Cursor* part = nullptr;
    ASSERT_EQ(index->cursor(nullptr, &part, 0), 0);
    const std::string key = "colour";
    Datum k = in(key), d{};
    ASSERT_EQ(part->get(&k, &d, KDB_SET), 0);
    Cursor* list[] = {part, nullptr};
    Cursor* joined = nullptr;
    __os_malloc_fail_at(n);
    int rc = primary->join(list, &joined, 0);
    fired = __os_malloc_failure_fired();
    __os_malloc_fail_at(0);
    if (rc == 0) {
      EXPECT_EQ(joined->close(), 0);
    } else {
      EXPECT_EQ(rc, ENOMEM);
    }
    EXPECT_EQ(part->close(), 0);
    EXPECT_TRUE(!kCanSeeFrees || freed(part)) << "the closed cursor is still referenced";
  }
  primary->close(0);
  index->close(0);
}

}  // namespace
}  // namespace store_test
