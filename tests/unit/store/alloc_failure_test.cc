// Countdown allocation failures: each operation runs with its n-th
// allocation failing, for n = 1, 2, ... until a run completes without one.
// Every failure must answer ENOMEM and leave the store as it was; the
// sanitizer build reports anything leaked on the way.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace store_test {
namespace {

// Arms the allocation hook, runs one store operation, disarms the hook and then lets a check read
// the store, so the checks themselves run without injected failures. The parameterised fixture
// supplies a database f.db seeded with the record base; the queue, remove, environment and
// snapshot tests prepare handles of their own. Most operations are rerun against the same store
// until one succeeds, so a check must leave the state the next run expects. The constant bounds
// these loops, so that an operation whose failure fires on every run ends in a test failure rather
// than running on.
constexpr unsigned long kMaxAllocations = 20000;

// Runs op under the countdown. op answers the status of the call that
// failed (or 0); intact(rc) checks the store afterwards.
void countdown(const char* label, const std::function<int()>& op, const std::function<void(int)>& intact) {
  // An operation that makes three allocations runs four times: n = 1, 2 and 3 each hit one of
  // them, and n = 4 finds nothing left to fail and ends the loop.
  for (unsigned long n = 1;; ++n) {
    __os_malloc_fail_at(n);
    int rc = op();
    // Read before the hook is set back, so that the answer belongs to this run.
    bool fired = __os_malloc_failure_fired();
    // intact calls the store as well; with the countdown still running, a failure could land in
    // the check instead of the operation.
    __os_malloc_fail_at(0);
    intact(rc);
    if (!fired) {
      EXPECT_EQ(rc, 0) << label << ": a run without a failure succeeds";
      return;
    }
    // A fatal assertion returns from the function it stands in, here countdown, so the calling
    // test carries on after it. The same holds for the assertions inside the lambdas: they end the
    // lambda alone.
    ASSERT_EQ(rc, ENOMEM) << label << ": failure at allocation " << n;
    ASSERT_LT(n, kMaxAllocations) << label;
  }
}

struct Case {
  const char* label;
  int type;
  uint32_t flags;
};
const Case kCases[] = {
    {"btree", KDB_BTREE, 0},
    {"hash", KDB_HASH, 0},
    {"sorted duplicates", KDB_BTREE, KDB_DUPSORT},
    {"unsorted duplicates", KDB_BTREE, KDB_DUP},
};

// The database opened here lives for a whole test, across all runs of its countdown, so damage
// done by one failed run shows up in the checks of that run or a later one.
class AllocFailure : public StoreTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db = open_db("f.db", GetParam().type, GetParam().flags);
    ASSERT_NE(db, nullptr);
    // The get, transaction and cursor tests count on this record being there.
    ASSERT_EQ(put(db, nullptr, "base", "value"), 0);
  }
  void TearDown() override {
    // The pointer is still null when SetUp stopped before or at the open, and TearDown runs even
    // then.
    if (db != nullptr) db->close(0);
    StoreTest::TearDown();
  }
  // Answers the status of the lookup and drops the value: 0 for a stored key, KDB_NOTFOUND for a
  // missing one.
  int present(const std::string& key) {
    int rc = 0;
    get(db, nullptr, key, &rc);
    return rc;
  }
  Database* db = nullptr;
};

TEST_P(AllocFailure, OpenOfANewDatabase) {
  // Grows on success alone, so every failing run tries the same name, new0.
  int made = 0;
  countdown(
      "open",
      [&] {
        Database* d = nullptr;
        int rc = db_create(&d, env, 0);
        if (rc != 0) return rc;
        if (GetParam().flags != 0 && (rc = d->set_flags(GetParam().flags)) != 0) return rc;
        std::string name = "new" + std::to_string(made);
        rc = d->open(name.c_str(), nullptr, GetParam().type, KDB_CREATE | KDB_EXCL, 0);
        // Closed whether or not the open worked; rc keeps the status of the open.
        d->close(0);
        if (rc == 0) ++made;
        return rc;
      },
      [&](int rc) {
        // After the successful run made is already 1, and the name built below would be new1,
        // which no run has tried to open.
        if (rc == 0) return;
        // A failed open created nothing.
        std::string name = "new" + std::to_string(made);
        Database* d = nullptr;
        ASSERT_EQ(db_create(&d, env, 0), 0);
        // Without KDB_CREATE the probe cannot make the database it is looking for.
        EXPECT_EQ(d->open(name.c_str(), nullptr, KDB_UNKNOWN, 0, 0), ENOENT);
        d->close(0);
      });
  EXPECT_EQ(made, 1);
}

TEST_P(AllocFailure, AutocommitPut) {
  countdown(
      "put", [&] { return put(db, nullptr, "k", "v"); },
      [&](int rc) { EXPECT_EQ(present("k"), rc == 0 ? 0 : KDB_NOTFOUND); });
}

TEST_P(AllocFailure, GetIntoEachKindOfMemory) {
  for (uint32_t flags : {0u, KDB_DBT_MALLOC}) {
    countdown(
        "get",
        [&] {
          std::string k = "base";
          Datum key = in(k), data{};
          data.flags = flags;
          int rc = db->get(nullptr, &key, &data, 0);
          // The value is compared before the next line frees the memory it lies in.
          if (rc == 0 && str(data) != "value") ADD_FAILURE() << "get returned " << str(data);
          if (rc == 0 && flags == KDB_DBT_MALLOC) __os_free(data.data, data.size);
          if (rc != 0 && flags == KDB_DBT_MALLOC) {
            // data starts out zeroed, so a null pointer here means that no block was left with the
            // caller, who frees nothing after a failure.
            EXPECT_EQ(data.data, nullptr) << "nothing handed out";
          }
          return rc;
        },
        [&](int) { EXPECT_EQ(present("base"), 0); });
  }
}

TEST_P(AllocFailure, TransactionOfSeveralWritesAndItsCommit) {
  countdown(
      "transaction",
      [&] {
        Transaction* t = nullptr;
        int rc = txn_begin(env, nullptr, &t, 0);
        if (rc != 0) return rc;
        for (const char* k : {"t1", "t2", "t3"}) {
          // A failed write leaves the transaction open, so it is aborted here before the status is
          // returned; the check then writes t1 outside any transaction.
          if ((rc = put(db, t, k, "v")) != 0) {
            txn_abort(t);
            return rc;
          }
        }
        // Removing a record that was there before gives the check both directions: after a commit
        // t1 to t3 exist and base is gone, after a failure it is the other way round.
        if ((rc = del(db, t, "base")) != 0) {
          txn_abort(t);
          return rc;
        }
        return txn_commit(t, 0);
      },
      [&](int rc) {
        // All of it or none of it.
        int want = rc == 0 ? 0 : KDB_NOTFOUND;
        for (const char* k : {"t1", "t2", "t3"}) EXPECT_EQ(present(k), want) << k;
        EXPECT_EQ(present("base"), rc == 0 ? KDB_NOTFOUND : 0);
        if (rc == 0) return;
        // Nothing of the failed transaction holds a key.
        ASSERT_EQ(put(db, nullptr, "t1", "again"), 0);
        // t1 has to be gone again, since the check of the next failing run expects to miss it.
        ASSERT_EQ(del(db, nullptr, "t1"), 0);
      });
}

TEST_P(AllocFailure, CursorWalkAndPut) {
  // With base this makes two records, the number the walk below must count.
  ASSERT_EQ(put(db, nullptr, "other", "x"), 0);
  countdown(
      "cursor",
      [&] {
        Cursor* c = nullptr;
        int rc = db->cursor(nullptr, &c, 0);
        if (rc != 0) return rc;
        Datum k{}, d{};
        int n = 0;
        while ((rc = c->get(&k, &d, KDB_NEXT)) == 0) ++n;
        // Running off the end is how a complete walk finishes, so it becomes 0 and the put
        // follows. Any other status skips the put and is returned after the close.
        if (rc == KDB_NOTFOUND) {
          rc = 0;
          if (n != 2) ADD_FAILURE() << "walked " << n << " records";
          std::string key = "c", value = "v";
          Datum pk = in(key), pd = in(value);
          rc = c->put(&pk, &pd, KDB_KEYLAST);
        }
        c->close();
        return rc;
      },
      [&](int rc) {
        EXPECT_EQ(present("c"), rc == 0 ? 0 : KDB_NOTFOUND);
        if (rc == 0) {
          ASSERT_EQ(del(db, nullptr, "c"), 0);
        }
      });
}

INSTANTIATE_TEST_SUITE_P(Methods, AllocFailure, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names: "sorted duplicates" becomes sorted_duplicates.
                           std::string name = info.param.label;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

TEST_F(StoreTest, QueueAppendAndConsumeUnderAllocationFailures) {
  Database* q = nullptr;
  ASSERT_EQ(db_create(&q, env, 0), 0);
  ASSERT_EQ(q->set_re_len(8), 0);
  ASSERT_EQ(q->open("q.db", nullptr, KDB_QUEUE, KDB_CREATE, 0), 0);
  uint32_t appended = 0;
  countdown(
      "append",
      [&] {
        std::string job = "job";
        Datum k{}, d = in(job);
        int rc = q->put(nullptr, &k, &d, KDB_APPEND);
        if (rc == 0) appended = num(k);
        return rc;
      },
      [&](int) {});
  // The countdown stops at its first success, so a 1 here means that the failed attempts before it
  // used up no record number.
  EXPECT_EQ(appended, 1u) << "failed appends hand out no number";
  countdown(
      "consume",
      [&] {
        Datum k{}, d{};
        // Key and data each come in memory of their own, so the second allocation can fail after
        // the first has worked; the null checks below cover that case for both.
        k.flags = d.flags = KDB_DBT_MALLOC;
        int rc = q->get(nullptr, &k, &d, KDB_CONSUME);
        if (rc == 0) {
          EXPECT_EQ(num(k), 1u);
          __os_free(k.data, k.size);
          __os_free(d.data, d.size);
        } else {
          EXPECT_EQ(k.data, nullptr);
          EXPECT_EQ(d.data, nullptr);
        }
        return rc;
      },
      [&](int rc) {
        Recno one(1);
        Datum d{};
        // Reading record 1 by number tells the states apart: 0 while the job is still queued,
        // KDB_KEYEMPTY once it has been consumed.
        EXPECT_EQ(q->get(nullptr, &one.d, &d, 0), rc == 0 ? KDB_KEYEMPTY : 0);
      });
  q->close(0);
}

TEST_F(StoreTest, FailedRemoveLeavesNoDatabaseOfTheFileMarkedRemoved) {
  Database* a = open_db("two.db", KDB_BTREE, 0, "a");
  Database* b = open_db("two.db", KDB_BTREE, 0, "b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(put(a, nullptr, "k", "1"), 0);
  ASSERT_EQ(put(b, nullptr, "k", "2"), 0);
  countdown(
      "remove of a file of two databases",
      [&] {
        Database* remover = nullptr;
        int rc = db_create(&remover, env, 0);
        return rc != 0 ? rc : remover->remove("two.db", nullptr, 0);
      },
      [&](int rc) {
        // After the successful remove both handles are looked at below, outside the countdown.
        if (rc == 0) return;
        EXPECT_EQ(get(a, nullptr, "k"), "1") << "a failed remove leaves the first database usable";
        EXPECT_EQ(get(b, nullptr, "k"), "2") << "a failed remove leaves the second database usable";
      });
  for (Database* gone : {a, b}) {
    int ret = 0;
    get(gone, nullptr, "k", &ret);
    EXPECT_EQ(ret, EINVAL) << "a handle on a removed database refuses use";
    gone->close(0);
  }
}

// An allocation failure anywhere on the way to an open environment (the
// handle, the paths, the shared per-home state, the catalog, recovery)
// once escaped the library as std::bad_alloc instead of answering ENOMEM.
TEST_F(StoreTest, EnvironmentOpenLetAnAllocationFailureEscape) {
  Database* db = open_db("kept.db", KDB_BTREE);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(put(db, nullptr, "k", "v"), 0);
  db->close(0);
  env->close(0);
  // The fixture's own handle is closed so that it does not hold the home open during the runs
  // below; open_env at the end of the test gives the fixture one again.
  env = nullptr;

  auto open_env_at = [](const char* home, uint32_t extra, Environment** out) {
    Environment* e = nullptr;
    int rc = db_env_create(&e, 0);
    if (rc != 0) return rc;
    e->set_errfile(nullptr);
    rc = e->open(home, KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC | extra, 0);
    // The caller receives a handle, and has to close it, only when the open worked and out is not
    // null; otherwise it is closed here.
    if (rc != 0 || out == nullptr) {
      e->close(0);
    } else {
      *out = e;
    }
    return rc;
  };
  auto data_intact = [&](int) {
    Environment* check = nullptr;
    ASSERT_EQ(open_env_at(home.c_str(), 0, &check), 0);
    Database* d = nullptr;
    ASSERT_EQ(db_create(&d, check, 0), 0);
    ASSERT_EQ(d->open("kept.db", nullptr, KDB_BTREE, 0, 0), 0);
    std::string k = "k";
    Datum key = in(k), data{};
    EXPECT_EQ(d->get(nullptr, &key, &data, 0), 0);
    EXPECT_EQ(str(data), "v");
    d->close(0);
    check->close(0);
  };

  struct Case {
    const char* label;
    uint32_t flags;
  } cases[] = {{"open", 0}, {"open with recovery", KDB_RECOVER}};
  for (const Case& c : cases) {
    countdown(c.label, [&] { return open_env_at(home.c_str(), c.flags, nullptr); }, data_intact);
    std::vector<std::unique_ptr<TempHome>> fresh_homes;
    countdown(
        (std::string(c.label) + " of a new home").c_str(),
        [&] {
          // Each run opens a home no earlier run has touched, and the check then reopens that same
          // home through back().
          fresh_homes.push_back(std::make_unique<TempHome>());
          return open_env_at(fresh_homes.back()->c_str(), c.flags, nullptr);
        },
        [&](int) {
          Environment* again = nullptr;
          EXPECT_EQ(open_env_at(fresh_homes.back()->c_str(), c.flags, &again), 0) << "a failed open leaves the home openable";
          if (again != nullptr) again->close(0);
        });
    // A second handle on a home that another handle holds open shares it.
    Environment* holder = nullptr;
    ASSERT_EQ(open_env_at(home.c_str(), 0, &holder), 0);
    countdown((std::string(c.label) + " of a shared home").c_str(),
              [&] { return open_env_at(home.c_str(), c.flags, nullptr); }, data_intact);
    holder->close(0);
  }
  open_env();
}

// A read without a transaction lists its handle's kept snapshot on the home
// before taking the snapshot. When taking it runs out of memory, the handle
// must be unlisted again: closed, it would otherwise be found by the next
// commit, which gives back the kept snapshots of its thread.
TEST_F(StoreTest, KeptSnapshotThatRanOutOfMemoryIsNotLeftListed) {
  for (unsigned long n = 1; n < kMaxAllocations; ++n) {
    reopen_env();
    Database* writer = open_db("w.db", KDB_BTREE);
    Database* reader = open_db("r.db", KDB_BTREE);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    // Armed for the read alone; opening the handles and the later put run without failures.
    __os_malloc_fail_at(n);
    int rc = 0;
    get(reader, nullptr, "k", &rc);
    const bool fired = __os_malloc_failure_fired();
    __os_malloc_fail_at(0);
    // The order matters: the reader has to be closed before the put commits, because that commit
    // is what would come upon a listing left behind.
    reader->close(0);
    EXPECT_EQ(put(writer, nullptr, "k", "v"), 0);
    writer->close(0);
    if (!fired) {
      EXPECT_EQ(rc, KDB_NOTFOUND);
      return;
    }
    ASSERT_EQ(rc, ENOMEM) << "failure at allocation " << n;
  }
}

}  // namespace
}  // namespace store_test
