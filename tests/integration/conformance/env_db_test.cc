// Environments and database handles: open, close, remove, rename, and the
// errors of opening.
#include <cerrno>

#include "backends.h"

namespace kestrune::conformance {
namespace {

using EnvDb = Scenario;

TEST_P(EnvDb, ASecondEnvironmentOnTheSameHomeSeesTheFirstsData) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  // db stays open to the end of the case, with no sync or close: the second environment has to see
  // the record as soon as the put has returned.
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);

  Environment* other = nullptr;
  ASSERT_EQ(backend_->create(&other), 0);
  ASSERT_EQ(other->open(backend_->home().c_str(), kEnvFlags, 0), 0);
  Database* again = nullptr;
  ASSERT_EQ(db_create(&again, other, 0), 0);
  // file() without a suffix is the name open_db() used above, so both handles reach one database.
  ASSERT_EQ(again->open(file().c_str(), nullptr, KDB_UNKNOWN, 0, 0), 0);
  EXPECT_EQ(again->get_type(), KDB_BTREE) << "KDB_UNKNOWN opens whatever type the database has";
  std::string v;
  EXPECT_EQ(get(again, nullptr, "k", &v), 0);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(again->close(0), 0);
  EXPECT_EQ(other->close(0), 0);
}

TEST_P(EnvDb, SettingsAfterOpenAreRefused) {
  EXPECT_EQ(env_->set_cachesize(0, 1 << 20, 1), EINVAL) << "cache size after the environment opened";
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  // open_db() has already opened the handle, which is what makes these two calls too late. Such
  // settings belong between db_create() and open().
  EXPECT_EQ(db->set_pagesize(4096), EINVAL);
  EXPECT_EQ(db->set_flags(KDB_DUP), EINVAL);
}

TEST_P(EnvDb, VerboseTakesExactlyOneCategory) {
  // Each category is turned on and off again, so none is left on for the next round.
  for (uint32_t which : {KDB_VERB_RECOVERY, KDB_VERB_CONFLICT, KDB_VERB_CATALOG}) {
    EXPECT_EQ(env_->set_verbose(which, 1), 0) << which;
    EXPECT_EQ(env_->set_verbose(which, 0), 0) << which;
  }
  // The rows rule out simpler checks. Counting bits alone would let 0x8 through, as it is a single
  // bit; looking for a known category alone would let KDB_VERB_CATALOG | 0x100 through, as well as
  // two categories at once.
  struct Case {
    const char* label;
    uint32_t which;
  } refused[] = {
      {"no category", 0},
      {"two categories", KDB_VERB_RECOVERY | KDB_VERB_CONFLICT},
      {"every category", KDB_VERB_RECOVERY | KDB_VERB_CONFLICT | KDB_VERB_CATALOG},
      {"an unknown bit", 0x8},
      {"a category with an unknown bit", KDB_VERB_CATALOG | 0x100},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(env_->set_verbose(c.which, 1), EINVAL) << c.label;
    EXPECT_EQ(env_->set_verbose(c.which, 0), EINVAL) << c.label;
  }
}

TEST_P(EnvDb, OpenErrors) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  // The last two rows need the btree database opened above: one collides with its name, the other
  // with its type. Without it, the hash row would meet a missing database instead of a wrong type.
  struct Case {
    const char* label;
    std::string file;
    int type;
    uint32_t flags;
    int rc;
  } cases[] = {
      {"missing database without KDB_CREATE", file("-missing"), KDB_BTREE, 0, ENOENT},
      {"KDB_EXCL on an existing database", file(), KDB_BTREE, KDB_CREATE | KDB_EXCL, EEXIST},
      {"another type than the database has", file(), KDB_HASH, 0, EINVAL},
  };
  for (const Case& c : cases) {
    // A new handle for each row, so that no failed open can colour the next. A handle whose open
    // failed still has to be closed.
    Database* h = nullptr;
    ASSERT_EQ(db_create(&h, env_, 0), 0) << c.label;
    EXPECT_EQ(h->open(c.file.c_str(), nullptr, c.type, c.flags, 0), c.rc) << c.label;
    h->close(0);
  }
}

TEST_P(EnvDb, RenameAndRemoveWorkOnTheCatalog) {
  Database* db = open_db(KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  forget(db);
  // The rename then runs with no handle of this test open on the database.
  ASSERT_EQ(db->close(0), 0);

  Database* h = nullptr;
  ASSERT_EQ(db_create(&h, env_, 0), 0);
  std::string renamed = file("-renamed");
  // Ends the handle: no close follows, and h is simply overwritten by the next db_create().
  // remove() below is used the same way, whereas the failed opens are followed by a close.
  ASSERT_EQ(h->rename(file().c_str(), nullptr, renamed.c_str(), 0), 0);

  ASSERT_EQ(db_create(&h, env_, 0), 0);
  EXPECT_EQ(h->open(file().c_str(), nullptr, KDB_UNKNOWN, 0, 0), ENOENT) << "the old name is gone";
  h->close(0);
  ASSERT_EQ(db_create(&h, env_, 0), 0);
  ASSERT_EQ(h->open(renamed.c_str(), nullptr, KDB_UNKNOWN, 0, 0), 0);
  std::string v;
  EXPECT_EQ(get(h, nullptr, "k", &v), 0) << "the data moved with the name";
  EXPECT_EQ(v, "v");
  ASSERT_EQ(h->close(0), 0);

  ASSERT_EQ(db_create(&h, env_, 0), 0);
  ASSERT_EQ(h->remove(renamed.c_str(), nullptr, 0), 0);
  ASSERT_EQ(db_create(&h, env_, 0), 0);
  EXPECT_EQ(h->open(renamed.c_str(), nullptr, KDB_UNKNOWN, 0, 0), ENOENT) << "removed";
  h->close(0);
}

TEST_P(EnvDb, SubDatabasesAreSeparate) {
  Database* a = nullptr;
  Database* b = nullptr;
  ASSERT_EQ(db_create(&a, env_, 0), 0);
  ASSERT_EQ(a->open(file().c_str(), "a", KDB_BTREE, KDB_CREATE, 0), 0);
  ASSERT_EQ(db_create(&b, env_, 0), 0);
  // Same file, another name inside it, another type. The key stored in a must be missing from b,
  // and b keeps its own type, so neither records nor type are shared across the file.
  ASSERT_EQ(b->open(file().c_str(), "b", KDB_HASH, KDB_CREATE, 0), 0);
  ASSERT_EQ(put(a, nullptr, "k", "in a"), 0);
  std::string v;
  EXPECT_EQ(get(b, nullptr, "k", &v), KDB_NOTFOUND);
  EXPECT_EQ(b->get_type(), KDB_HASH);
  EXPECT_EQ(a->close(0), 0);
  EXPECT_EQ(b->close(0), 0);
}

KESTRUNE_BOTH_BACKENDS(EnvDb);

}  // namespace
}  // namespace kestrune::conformance
