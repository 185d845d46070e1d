// The store's consistent copy (env_copy_*): what it holds, and what it
// holds back while prepared: a read slot taken from those of transactions,
// and the home, which a plain remove may not take from under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kestrune/store.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

// Tests the store's copy functions directly in this process on an embedded home, with no server. A
// copy goes through env_copy_prepare, one env_copy_write to a file descriptor, and
// env_copy_release, and the tests check what each step allows or holds back. From prepare until
// release the copy occupies a transaction's slot and keeps the home open, even after the
// environment handle is closed.
class EnvCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrune-env-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    home_ = make_dir("home");
    ASSERT_EQ(db_env_create(&env_, 0), 0);
    ASSERT_EQ(env_->open(home_.c_str(), KDB_CREATE, 0), 0);
  }
  void TearDown() override {
    // Null when a test has already closed the environment itself.
    if (env_ != nullptr) env_->close(0);
    ASSERT_EQ(std::system(("rm -rf " + root_).c_str()), 0);
  }
  std::string make_dir(const std::string& name) {
    const std::string path = root_ + "/" + name;
    ::mkdir(path.c_str(), 0700);
    return path;
  }
  void put(Database* db, Transaction* txn, const std::string& key, const std::string& value) {
    // Datum takes a non-const pointer, hence the casts. It points into the caller's strings, which
    // live until the call returns.
    Datum k{const_cast<char*>(key.data()), static_cast<uint32_t>(key.size()), 0, 0, 0, 0, 0};
    Datum v{const_cast<char*>(value.data()), static_cast<uint32_t>(value.size()), 0, 0, 0, 0, 0};
    ASSERT_EQ(db->put(txn, &k, &v, 0), 0);
  }

  std::string root_, home_;
  Environment* env_ = nullptr;
};

TEST_F(EnvCopyTest, CopyHoldsTheCommittedStateAndNotAnOpenTransaction) {
  Database* db = nullptr;
  ASSERT_EQ(db_create(&db, env_, 0), 0);
  ASSERT_EQ(db->open("a.db", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
  put(db, nullptr, "committed", "yes");
  Transaction* open_txn = nullptr;
  ASSERT_EQ(txn_begin(env_, nullptr, &open_txn, 0), 0);
  // Written before the copy is prepared and still uncommitted while it is made, so only the
  // snapshot's isolation can keep it out.
  put(db, open_txn, "uncommitted", "no");

  EnvCopy* copy = nullptr;
  ASSERT_EQ(env_copy_prepare(env_, &copy), 0);
  const std::string target = make_dir("copy");
  // The copy is written to a descriptor the caller opens and closes. The name data.mdb is what
  // lets the target directory be opened as a home afterwards.
  const int fd = ::open((target + "/data.mdb").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(env_copy_write(copy, fd), 0);
  EXPECT_EQ(env_copy_write(copy, fd), EINVAL) << "a copy is written once";
  ::close(fd);
  env_copy_release(copy);
  ASSERT_EQ(open_txn->abort(), 0);
  db->close(0);

  Environment* restored = nullptr;
  ASSERT_EQ(db_env_create(&restored, 0), 0);
  // Opened without KDB_CREATE, so the open succeeds only if the copy is a complete home and not
  // because a new one was made.
  ASSERT_EQ(restored->open(target.c_str(), 0, 0), 0);
  Database* rdb = nullptr;
  ASSERT_EQ(db_create(&rdb, restored, 0), 0);
  ASSERT_EQ(rdb->open("a.db", nullptr, KDB_BTREE, 0, 0), 0);
  // The second number is the answer expected from get: 0 for the committed key, KDB_NOTFOUND for
  // the one in the open transaction.
  for (const auto& [key, expected] : std::vector<std::pair<std::string, int>>{{"committed", 0}, {"uncommitted", KDB_NOTFOUND}}) {
    Datum k{const_cast<char*>(key.data()), static_cast<uint32_t>(key.size()), 0, 0, 0, 0, 0};
    Datum v{};
    EXPECT_EQ(rdb->get(nullptr, &k, &v, 0), expected) << key;
  }
  rdb->close(0);
  restored->close(0);
}

TEST_F(EnvCopyTest, PreparedCopyTakesATransactionsSlotAndKeepsTheHome) {
  // Top-level transactions may hold all slots but the reserve; a prepared
  // copy needs one of those.
  std::vector<Transaction*> txns;
  for (;;) {
    Transaction* t = nullptr;
    if (txn_begin(env_, nullptr, &t, 0) != 0) break;
    txns.push_back(t);
  }
  // Guards the loop above, which stops at any error: a failure after a few transactions would not
  // mean that the slots had run out.
  ASSERT_GT(txns.size(), 1000u);
  EnvCopy* copy = nullptr;
  EXPECT_EQ(env_copy_prepare(env_, &copy), ENOMEM);
  // Frees exactly one slot. The copy takes it, so the next txn_begin has to fail again.
  ASSERT_EQ(txns.back()->abort(), 0);
  txns.pop_back();
  ASSERT_EQ(env_copy_prepare(env_, &copy), 0);
  Transaction* t = nullptr;
  EXPECT_EQ(txn_begin(env_, nullptr, &t, 0), ENOMEM) << "the copy's slot is counted";
  for (Transaction* x : txns) x->abort();

  // The handle may close; the home stays open for the copy, and a remove
  // without KDB_FORCE is refused until it is released.
  env_->close(0);
  // Keeps TearDown from closing the handle a second time.
  env_ = nullptr;
  Environment* other = nullptr;
  ASSERT_EQ(db_env_create(&other, 0), 0);
  EXPECT_EQ(other->remove(home_.c_str(), 0), EBUSY);
  env_copy_release(copy);
  // The second remove gets a new handle; the one whose remove was refused isn't used again.
  ASSERT_EQ(db_env_create(&other, 0), 0);
  EXPECT_EQ(other->remove(home_.c_str(), 0), 0);
}

TEST_F(EnvCopyTest, RefusesWhatIsNoOpenEmbeddedEnvironment) {
  EnvCopy* copy = nullptr;
  EXPECT_EQ(env_copy_prepare(nullptr, &copy), EINVAL);
  EXPECT_EQ(env_copy_prepare(env_, nullptr), EINVAL);
  // Created but never opened, so there is no home behind it to copy.
  Environment* closed = nullptr;
  ASSERT_EQ(db_env_create(&closed, 0), 0);
  EXPECT_EQ(env_copy_prepare(closed, &copy), EINVAL);
  closed->close(0);
  EXPECT_EQ(env_copy_write(nullptr, 1), EINVAL);
  // Releasing null has to do nothing; reaching the end of the test is the check.
  env_copy_release(nullptr);
}

}  // namespace
}  // namespace kestrune
