// The catalog: open by name, create, exclusive, truncate, read-only, type
// checks, temporary databases, remove and rename.
#include "store_fixture.h"

namespace store_test {
namespace {

// Checks how databases are found, created, renamed and removed by file and sub-database name, and
// how handles behave once the database or environment behind them is gone. open_with pairs
// db_create with open and returns the status for refusals to be compared; on failure it closes the
// handle and nulls the pointer, so callers need only test for null. Calls to remove and rename use
// up their handle, so the tests make a fresh one for each and close only handles that were opened.
int open_with(Environment* env, Database** dbp, const char* file, const char* sub, int type, uint32_t flags) {
  *dbp = nullptr;
  int ret = db_create(dbp, env, 0);
  if (ret != 0) return ret;
  ret = (*dbp)->open(file, sub, type, flags, 0);
  if (ret != 0) {
    (*dbp)->close(0);
    *dbp = nullptr;
  }
  return ret;
}

TEST_F(StoreTest, OpenFlagsAndTypes) {
  Database* db = nullptr;
  struct Case {
    const char* what;
    const char* file;
    int type;
    uint32_t flags;
    int want;
  } cases[] = {
      {"absent without create", "a.db", KDB_BTREE, 0, ENOENT},
      {"create", "a.db", KDB_BTREE, KDB_CREATE, 0},
      {"exclusive of an existing one", "a.db", KDB_BTREE, KDB_CREATE | KDB_EXCL, EEXIST},
      {"type mismatch", "a.db", KDB_HASH, 0, EINVAL},
      {"any type", "a.db", KDB_UNKNOWN, 0, 0},
      {"unknown type of an absent one", "b.db", KDB_UNKNOWN, KDB_CREATE, ENOENT},
      {"read-only with create", "a.db", KDB_BTREE, KDB_RDONLY | KDB_CREATE, EINVAL},
      {"bad type", "a.db", 9, 0, EINVAL},
      {"bad flag", "a.db", KDB_BTREE, 0x40000000, EINVAL},
      {"queue without a record length", "q.db", KDB_QUEUE, KDB_CREATE, EINVAL},
  };
  // The rows run in order on one home: the second creates a.db, and the later a.db rows rely on it
  // being there. b.db stays absent, since KDB_CREATE with KDB_UNKNOWN gives no type to create.
  for (const Case& c : cases) {
    EXPECT_EQ(open_with(env, &db, c.file, nullptr, c.type, c.flags), c.want) << c.what;
    if (db != nullptr) {
      // Opening with KDB_UNKNOWN takes the type from the catalog, here the btree made by the
      // second row.
      if (c.type == KDB_UNKNOWN) {
        EXPECT_EQ(db->get_type(), KDB_BTREE);
      }
      db->close(0);
    }
  }
}

TEST_F(StoreTest, SubDatabasesAreSeparate) {
  Database* a = open_db("f.db", KDB_BTREE, 0, "one");
  // The two databases differ in type as well as name, although they share a file and a key.
  Database* b = open_db("f.db", KDB_HASH, 0, "two");
  ASSERT_EQ(put(a, nullptr, "k", "in one"), 0);
  ASSERT_EQ(put(b, nullptr, "k", "in two"), 0);
  EXPECT_EQ(get(a, nullptr, "k"), "in one");
  EXPECT_EQ(get(b, nullptr, "k"), "in two");
  a->close(0);
  b->close(0);
}

TEST_F(StoreTest, TruncateAndReadOnly) {
  Database* db = open_db("t.db", KDB_BTREE);
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  db->close(0);
  // No KDB_CREATE is needed, as t.db already exists; truncating empties it and leaves the handle
  // writable.
  ASSERT_EQ(open_with(env, &db, "t.db", nullptr, KDB_BTREE, KDB_TRUNCATE), 0);
  int ret = 0;
  get(db, nullptr, "k", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
  ASSERT_EQ(put(db, nullptr, "k", "again"), 0);
  db->close(0);
  ASSERT_EQ(open_with(env, &db, "t.db", nullptr, KDB_BTREE, KDB_RDONLY), 0);
  EXPECT_EQ(get(db, nullptr, "k"), "again");
  // A read-only handle opens and reads normally; the refusal comes at the write, as EACCES.
  EXPECT_EQ(put(db, nullptr, "k", "no"), EACCES);
  EXPECT_EQ(del(db, nullptr, "k"), EACCES);
  db->close(0);
}

TEST_F(StoreTest, DataSurvivesReopen) {
  Database* db = open_db("p.db", KDB_BTREE);
  ASSERT_EQ(put(db, nullptr, "k", "durable"), 0);
  db->close(0);
  // With both the handle and the environment reopened, the value must come from what was stored in
  // the home.
  reopen_env();
  db = open_db("p.db", KDB_BTREE, 0, nullptr, 0);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(get(db, nullptr, "k"), "durable");
  db->close(0);
}

TEST_F(StoreTest, TemporaryDatabaseEndsWithItsHandle) {
  Database* t = open_db(nullptr, KDB_BTREE);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(put(t, nullptr, "k", "v"), 0);
  EXPECT_EQ(get(t, nullptr, "k"), "v");
  // Opened while t is still open and holding k, so a shared unnamed database would show up as a
  // found key.
  Database* t2 = open_db(nullptr, KDB_BTREE);
  int ret = 0;
  get(t2, nullptr, "k", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND) << "each temporary database is its own";
  t->close(0);
  t2->close(0);
}

TEST_F(StoreTest, RemoveAndRename) {
  Database* db = open_db("old.db", KDB_BTREE, 0, "s");
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  db->close(0);
  // Rename a sub-database, then the file.
  ASSERT_EQ(db_create(&db, env, 0), 0);
  // The third argument is the new name of whatever the first two select: the sub-database here,
  // the whole file when the second is null.
  EXPECT_EQ(db->rename("old.db", "s", "t", 0), 0);
  ASSERT_EQ(db_create(&db, env, 0), 0);
  EXPECT_EQ(db->rename("old.db", nullptr, "new.db", 0), 0);
  ASSERT_EQ(open_with(env, &db, "new.db", "t", KDB_BTREE, 0), 0);
  EXPECT_EQ(get(db, nullptr, "k"), "v");
  db->close(0);
  EXPECT_EQ(open_with(env, &db, "old.db", "s", KDB_BTREE, 0), ENOENT);
  // Renaming onto an existing name is refused.
  Database* other = open_db("new.db", KDB_BTREE, 0, "u");
  other->close(0);
  ASSERT_EQ(db_create(&db, env, 0), 0);
  EXPECT_EQ(db->rename("new.db", "t", "u", 0), EEXIST);
  // Remove drops the data: a new database of that name starts empty.
  ASSERT_EQ(db_create(&db, env, 0), 0);
  EXPECT_EQ(db->remove("new.db", "t", 0), 0);
  ASSERT_EQ(db_create(&db, env, 0), 0);
  // The second remove finds nothing and answers ENOENT, which shows that the first took the name
  // out of the catalog.
  EXPECT_EQ(db->remove("new.db", "t", 0), ENOENT);
  db = open_db("new.db", KDB_BTREE, 0, "t");
  int ret = 0;
  get(db, nullptr, "k", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND);
  db->close(0);
  // Removing a file removes every database in it.
  ASSERT_EQ(db_create(&db, env, 0), 0);
  // Sub-database u is still in the file at this point, and the open below shows that it went too.
  EXPECT_EQ(db->remove("new.db", nullptr, 0), 0);
  EXPECT_EQ(open_with(env, &db, "new.db", "u", KDB_BTREE, 0), ENOENT);
}

TEST_F(StoreTest, HandleOfARemovedDatabaseAnswersEinval) {
  Database* db = open_db("gone.db", KDB_BTREE);
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  Database* rm = nullptr;
  ASSERT_EQ(db_create(&rm, env, 0), 0);
  ASSERT_EQ(rm->remove("gone.db", nullptr, 0), 0);
  EXPECT_EQ(put(db, nullptr, "k", "v"), EINVAL);
  // The handle refuses use after the removal but must still be closed.
  db->close(0);
}

TEST_F(StoreTest, NamesNeverBecomePaths) {
  // The name is only a catalog key, so its dots and slashes are never followed and the open
  // succeeds.
  Database* db = open_db("../../etc/escape", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  db->close(0);
  // Only the store's own files are in the home.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.path())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "data.mdb" || name == "lock.mdb") << name;
    ++files;
  }
  // The loop rejects foreign files; the count also catches a missing one.
  EXPECT_EQ(files, 2);
  std::string over(600, 'n');
  Database* bad = nullptr;
  EXPECT_EQ(open_with(env, &bad, over.c_str(), nullptr, KDB_BTREE, KDB_CREATE), EINVAL);
}

TEST_F(StoreTest, EnvironmentCloseEndsItsDatabases) {
  Database* db = open_db("e.db", KDB_BTREE);
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
  Transaction* txn = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
  ASSERT_EQ(put(db, txn, "k", "v"), 0);
  env->close(0);  // frees db and c; txn is dead
  env = nullptr;
  // Unlike db and c, the transaction handle may still be passed in after the environment closes,
  // and it answers EINVAL.
  EXPECT_EQ(txn_commit(txn, 0), EINVAL);
  open_env();
  db = open_db("e.db", KDB_BTREE);
  int ret = 0;
  get(db, nullptr, "k", &ret);
  EXPECT_EQ(ret, KDB_NOTFOUND) << "the dead transaction's write is gone";
  db->close(0);
}

TEST_F(StoreTest, TwoHandlesOnOneHomeShareCommits) {
  Environment* other = nullptr;
  ASSERT_EQ(db_env_create(&other, 0), 0);
  // Another spelling of the same directory, so the two handles must be matched by the home itself
  // and not by the path string.
  std::string spelled = home.path() + "/./";
  ASSERT_EQ(other->open(spelled.c_str(), KDB_INIT_TXN, 0), 0);
  Database* a = open_db("shared.db", KDB_BTREE);
  Database* b = nullptr;
  ASSERT_EQ(db_create(&b, other, 0), 0);
  ASSERT_EQ(b->open("shared.db", nullptr, KDB_BTREE, 0, 0), 0);
  ASSERT_EQ(put(a, nullptr, "k", "from a"), 0);
  // b sees the commit made through a without being reopened.
  EXPECT_EQ(get(b, nullptr, "k"), "from a");
  Transaction* ta = nullptr;
  Transaction* tb = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &ta, 0), 0);
  ASSERT_EQ(txn_begin(other, nullptr, &tb, 0), 0);
  EXPECT_EQ(put(a, ta, "k", "x"), 0);
  // ta has written k and not finished, so the second writer is refused at once instead of waiting,
  // which would hang this single thread.
  EXPECT_EQ(put(b, tb, "k", "y"), KDB_LOCK_DEADLOCK) << "conflicts span the handles of one home";
  EXPECT_EQ(put(b, ta, "k", "y"), EINVAL) << "a transaction belongs to its own environment handle";
  txn_abort(tb);
  txn_commit(ta, 0);
  // Each database handle is closed before its own environment: closing other first would already
  // have freed b.
  b->close(0);
  other->close(0);
  a->close(0);
}

}  // namespace
}  // namespace store_test
