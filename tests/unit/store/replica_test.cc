// A leader's commits carried to followers: each transaction's write set,
// taken just before its commit, applied to another home at a log index,
// leaves both homes with the same records; an index applied once is
// skipped, and survives a reopen; an apply that fails leaves the follower
// and its index as they were.
#include <kestrune/internal/commit_groups.h>
#include <kestrune/internal/replica.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "store_fixture.h"

namespace store_test {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

// One open home of its own.
class Home {
 public:
  // The work is in open() because gtest's ASSERT macros return from the function and cannot be
  // used in a constructor. A ceiling of 0 leaves the map ceiling unset.
  explicit Home(uint64_t ceiling = 0) : ceiling_(ceiling) { open(); }
  ~Home() { close(); }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  // Can be called again after close(): it makes a fresh Environment on the same directory, which
  // is how a test reopens a home with its data. The ceiling is set again each time, before the
  // environment opens.
  void open() {
    ASSERT_EQ(db_env_create(&env, 0), 0);
    env->set_errfile(nullptr);
    if (ceiling_ != 0) {
      ASSERT_EQ(env->set_map_ceiling(ceiling_), 0);
    }
    ASSERT_EQ(env->open(dir.c_str(), KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC, 0), 0);
  }
  // Clearing env lets the destructor run after an explicit close without closing twice. Handles
  // from open_db belong to the closed environment, so a test has to open new ones after a reopen.
  void close() {
    if (env != nullptr) env->close(0);
    env = nullptr;
  }
  // The name is fixed, so leader and followers each hold a "t.db" and their contents can be
  // compared directly. Flags have to be set before the open. The caller owns the handle.
  Database* open_db(int type, uint32_t flags) {
    Database* db = nullptr;
    EXPECT_EQ(db_create(&db, env, 0), 0);
    if (flags != 0) {
      EXPECT_EQ(db->set_flags(flags), 0);
    }
    EXPECT_EQ(db->open("t.db", nullptr, type, KDB_CREATE, 0), 0);
    return db;
  }
  uint64_t applied() {
    // Starts at the largest value so that a call which never fills it in cannot pass for an
    // applied index of 0.
    uint64_t index = ~uint64_t{0};
    EXPECT_EQ(kdb_replica_applied_index(env, &index), 0);
    return index;
  }

  // Members are destroyed after the destructor's body, so the directory object outlives the
  // environment that close() shuts.
  TempHome dir;
  Environment* env = nullptr;

 private:
  // Kept so that a reopen gets the same limit as the first open.
  uint64_t ceiling_;
};

// Every (key, data) pair of db in cursor order.
Records walk(Database* db) {
  // The pairs are copied out as they are read, so the result stays valid when the database changes
  // later. Each duplicate gives a pair of its own, so comparing two walks compares order and
  // duplicates as well as keys. An empty database gives an empty vector.
  Records out;
  Cursor* c = nullptr;
  EXPECT_EQ(db->cursor(nullptr, &c, 0), 0);
  Datum k{}, d{};
  int rc;
  while ((rc = c->get(&k, &d, KDB_NEXT)) == 0) out.emplace_back(str(k), str(d));
  EXPECT_EQ(rc, KDB_NOTFOUND);
  c->close();
  return out;
}

// Runs body in a transaction of env, then takes its write set and commits.
KdbWriteSet commit_with_write_set(Environment* env, const std::function<void(Transaction*)>& body) {
  KdbWriteSet set;
  Transaction* t = nullptr;
  EXPECT_EQ(txn_begin(env, nullptr, &t, 0), 0);
  body(t);
  // Has to stand between the body and the commit: earlier it would miss writes, and after the
  // commit the transaction handle is gone.
  EXPECT_EQ(kdb_txn_write_set(t, &set), 0);
  EXPECT_EQ(txn_commit(t, 0), 0);
  return set;
}

int put_kv(Database* db, Transaction* t, const std::string& k, const std::string& v, uint32_t flags = 0) {
  Datum key = in(k), data = in(v);
  return db->put(t, &key, &data, flags);
}
int del_k(Database* db, Transaction* t, const std::string& k) {
  Datum key = in(k);
  return db->del(t, &key, 0);
}
// With KDB_APPEND the store picks the record number, and callers pass 0 for n.
int put_rec(Database* db, Transaction* t, uint32_t n, const std::string& v, uint32_t flags = 0) {
  Recno r(n);
  Datum data = in(v);
  return db->put(t, &r.d, &data, flags);
}
int del_rec(Database* db, Transaction* t, uint32_t n) {
  Recno r(n);
  return db->del(t, &r.d, 0);
}
// Puts v into key's unsorted duplicates just before its item `before`.
void put_before(Database* db, Transaction* t, const std::string& key, const std::string& before,
                const std::string& v) {
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(t, &c, 0), 0);
  Datum k = in(key), d = in(before);
  // KDB_BEFORE works relative to the cursor, so the exact pair must be found first; without it the
  // put has no place to go.
  ASSERT_EQ(c->get(&k, &d, KDB_GET_BOTH), 0);
  Datum nd = in(v);
  EXPECT_EQ(c->put(&k, &nd, KDB_BEFORE), 0);
  c->close();
}
// Removes the one item v of key's duplicates.
void del_pair(Database* db, Transaction* t, const std::string& key, const std::string& v) {
  // A plain del names just a key, so picking out one duplicate takes a cursor set on the exact
  // pair.
  Cursor* c = nullptr;
  ASSERT_EQ(db->cursor(t, &c, 0), 0);
  Datum k = in(key), d = in(v);
  ASSERT_EQ(c->get(&k, &d, KDB_GET_BOTH), 0);
  EXPECT_EQ(c->del(0), 0);
  c->close();
}

// Built with explicit lengths, because a constructor from a C string would stop at the first zero
// byte: kBin1 and kBin2 would come out empty and kBin3 as "z".
const std::string kBin1("\0a\0", 3), kBin2("\0\0", 2), kBin3("z\0\xff", 3);

// The two steps are plain function pointers, so the lambdas in the table can capture nothing and
// get their database and transaction as arguments. They run on the leader alone; the followers see
// just the resulting write sets.
struct Case {
  const char* label;
  int type;
  uint32_t flags;
  void (*base)(Database*, Transaction*);    // committed first, at index 1
  void (*change)(Database*, Transaction*);  // then this, at index 2
};
// Labels also become test names with other characters than letters and digits turned into
// underscores, so they must stay different after that change.
const Case kCases[] = {
    {"puts", KDB_BTREE, 0, [](Database*, Transaction*) {},
     [](Database* db, Transaction* t) {
       for (const char* k : {"b", "a", "c"}) EXPECT_EQ(put_kv(db, t, k, std::string("v-") + k), 0);
     }},
    {"overwrites", KDB_BTREE, 0,
     [](Database* db, Transaction* t) {
       EXPECT_EQ(put_kv(db, t, "a", "old"), 0);
       EXPECT_EQ(put_kv(db, t, "b", "kept"), 0);
     },
     [](Database* db, Transaction* t) {
       EXPECT_EQ(put_kv(db, t, "a", "new"), 0);
       // Two writes of one key in one transaction: the follower has to end with the later value.
       EXPECT_EQ(put_kv(db, t, "a", "newer"), 0);
     }},
    {"deletes", KDB_BTREE, 0,
     [](Database* db, Transaction* t) {
       for (const char* k : {"a", "b", "c"}) EXPECT_EQ(put_kv(db, t, k, k), 0);
     },
     [](Database* db, Transaction* t) {
       EXPECT_EQ(del_k(db, t, "a"), 0);
       // This key lives and dies inside the transaction, so no trace of it may show on the
       // follower.
       EXPECT_EQ(put_kv(db, t, "d", "written then deleted"), 0);
       EXPECT_EQ(del_k(db, t, "d"), 0);
     }},
    {"a delete of a missing key", KDB_BTREE, 0, [](Database* db, Transaction* t) { EXPECT_EQ(put_kv(db, t, "a", "a"), 0); },
     [](Database* db, Transaction* t) { EXPECT_EQ(del_k(db, t, "missing"), KDB_NOTFOUND); }},
    {"hash", KDB_HASH, 0, [](Database* db, Transaction* t) { EXPECT_EQ(put_kv(db, t, "h1", "one"), 0); },
     [](Database* db, Transaction* t) {
       EXPECT_EQ(put_kv(db, t, "h2", "two"), 0);
       EXPECT_EQ(del_k(db, t, "h1"), 0);
     }},
    {"sorted duplicates added and removed", KDB_BTREE, KDB_DUPSORT,
     [](Database* db, Transaction* t) {
       for (const char* v : {"3", "1", "2"}) EXPECT_EQ(put_kv(db, t, "k", v), 0);
       EXPECT_EQ(put_kv(db, t, "other", "x"), 0);
     },
     [](Database* db, Transaction* t) {
       // Starting from 1, 2, 3, the change leaves 0, 2, 3: one item added, one put again, one
       // removed.
       EXPECT_EQ(put_kv(db, t, "k", "0"), 0);
       EXPECT_EQ(put_kv(db, t, "k", "2"), 0);  // already there
       del_pair(db, t, "k", "1");
       EXPECT_EQ(del_k(db, t, "other"), 0);
     }},
    {"unsorted duplicates", KDB_BTREE, KDB_DUP,
     [](Database* db, Transaction* t) {
       for (const char* v : {"c", "a", "b"}) EXPECT_EQ(put_kv(db, t, "k", v), 0);
     },
     [](Database* db, Transaction* t) {
       // The items start as c, a, b in the order they were put. z goes in before a, "last" goes to
       // the end and c is removed, leaving z, a, b, last.
       put_before(db, t, "k", "a", "z");
       EXPECT_EQ(put_kv(db, t, "k", "last"), 0);
       del_pair(db, t, "k", "c");
     }},
    // Enough inserts between two neighbours that the key's items are
    // rewritten with fresh order words.
    {"unsorted duplicates rewritten", KDB_BTREE, KDB_DUP,
     [](Database* db, Transaction* t) {
       for (const char* v : {"first", "second"}) EXPECT_EQ(put_kv(db, t, "k", v), 0);
     },
     [](Database* db, Transaction* t) {
       // Each insert lands between the previous one and "second", so the same narrowing gap is
       // split again and again. The key ends with 82 items in the order first, between0 to
       // between79, second.
       for (int i = 0; i < 80; ++i) put_before(db, t, "k", "second", "between" + std::to_string(i));
     }},
    {"record numbers", KDB_RECNO, 0,
     [](Database* db, Transaction* t) {
       for (const char* v : {"r1", "r2", "r3"}) EXPECT_EQ(put_rec(db, t, 0, v, KDB_APPEND), 0);
     },
     [](Database* db, Transaction* t) {
       // One commit mixes an overwrite, a delete and an append, and the follower must end with the
       // same numbers as well as the same data.
       EXPECT_EQ(put_rec(db, t, 2, "r2 again"), 0);
       EXPECT_EQ(del_rec(db, t, 1), 0);
       EXPECT_EQ(put_rec(db, t, 0, "r4", KDB_APPEND), 0);
     }},
    {"renumbered record numbers", KDB_RECNO, KDB_RENUMBER,
     [](Database* db, Transaction* t) {
       for (const char* v : {"r1", "r2", "r3", "r4"}) EXPECT_EQ(put_rec(db, t, 0, v, KDB_APPEND), 0);
     },
     [](Database* db, Transaction* t) {
       // Under KDB_RENUMBER the records after the removed one move down, so r3 becomes record 2
       // and r4 record 3. The append that follows relies on that new count.
       EXPECT_EQ(del_rec(db, t, 2), 0);
       EXPECT_EQ(put_rec(db, t, 0, "r5", KDB_APPEND), 0);
     }},
    {"large values over a page", KDB_BTREE, 0,
     [](Database* db, Transaction* t) { EXPECT_EQ(put_kv(db, t, "big", std::string(70000, 'x')), 0); },
     [](Database* db, Transaction* t) {
       // Shrinks a value from 70000 to 9000 bytes, so what remains of the longer one must not show
       // up on the follower.
       EXPECT_EQ(put_kv(db, t, "big", std::string(9000, 'y')), 0);
       EXPECT_EQ(put_kv(db, t, "bigger", std::string(300000, 'z')), 0);
     }},
    {"binary keys with zeros", KDB_BTREE, 0, [](Database* db, Transaction* t) { EXPECT_EQ(put_kv(db, t, kBin1, kBin2), 0); },
     [](Database* db, Transaction* t) {
       EXPECT_EQ(put_kv(db, t, kBin2, kBin1), 0);
       EXPECT_EQ(put_kv(db, t, kBin3, kBin3), 0);
       EXPECT_EQ(del_k(db, t, kBin1), 0);
     }},
    {"binary duplicates with zeros", KDB_BTREE, KDB_DUPSORT,
     [](Database* db, Transaction* t) { EXPECT_EQ(put_kv(db, t, kBin1, kBin2), 0); },
     [](Database* db, Transaction* t) {
       EXPECT_EQ(put_kv(db, t, kBin1, kBin3), 0);
       // The item to remove is two zero bytes, so it has to be matched by length and not as a C
       // string. The pair of kBin1 and kBin3 is left.
       del_pair(db, t, kBin1, kBin2);
     }},
};

// gtest finds this by argument-dependent lookup when it prints a parameter, so it has to stay in
// the namespace of Case. Without it, failures would show the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class ReplicaCase : public testing::TestWithParam<Case> {};

TEST_P(ReplicaCase, FollowersHoldTheLeadersRecords) {
  const Case& c = GetParam();
  // One follower takes the commits as two entries, the other takes both in a single entry; the two
  // ways must end in the same records.
  Home leader, follower, batched;
  Database* ldb = leader.open_db(c.type, c.flags);
  Database* fdb = follower.open_db(c.type, c.flags);
  Database* batched_db = batched.open_db(c.type, c.flags);
  ASSERT_TRUE(ldb != nullptr && fdb != nullptr && batched_db != nullptr);
  const KdbWriteSet base = commit_with_write_set(leader.env, [&](Transaction* t) { c.base(ldb, t); });
  // Copied now, because the leader moves on with the next commit and could no longer serve as the
  // reference for index 1.
  const Records after_base = walk(ldb);
  ASSERT_EQ(kdb_replica_apply(follower.env, 1, &base, 1), 0);
  EXPECT_EQ(walk(fdb), after_base);
  const KdbWriteSet change = commit_with_write_set(leader.env, [&](Transaction* t) { c.change(ldb, t); });
  ASSERT_EQ(kdb_replica_apply(follower.env, 2, &change, 1), 0);
  const Records expected = walk(ldb);
  EXPECT_EQ(walk(fdb), expected);
  EXPECT_EQ(follower.applied(), 2u);

  // Both commits as one entry of two sets.
  const KdbWriteSet both[] = {base, change};
  // Sets within an entry apply in array order, so base has to come before change.
  ASSERT_EQ(kdb_replica_apply(batched.env, 1, both, 2), 0);
  EXPECT_EQ(walk(batched_db), expected);

  // The first entry again, at its own index or the latest: skipped, so it
  // undoes nothing of the second.
  for (uint64_t index : {1u, 2u}) {
    // In the "overwrites" case, applying base again would turn "a" from "newer" back to "old". The
    // call answers 0 all the same: a skipped entry is no error.
    ASSERT_EQ(kdb_replica_apply(follower.env, index, &base, 1), 0);
    EXPECT_EQ(walk(fdb), expected) << "replay at " << index;
  }
  EXPECT_EQ(follower.applied(), 2u);
}

// gtest allows letters, digits and underscores in these names, so "large values over a page"
// becomes "large_values_over_a_page". The cast is needed because isalnum is undefined for negative
// char values.
INSTANTIATE_TEST_SUITE_P(Writes, ReplicaCase, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.label; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

TEST(Replica, TheAppliedIndexStartsAtZeroAndSurvivesAReopen) {
  Home leader, follower;
  Database* ldb = leader.open_db(KDB_BTREE, 0);
  ASSERT_NE(follower.open_db(KDB_BTREE, 0), nullptr);
  EXPECT_EQ(follower.applied(), 0u);
  const KdbWriteSet set = commit_with_write_set(leader.env, [&](Transaction* t) { EXPECT_EQ(put_kv(ldb, t, "a", "1"), 0); });
  // The index jumps from 0 to 7, so entries need not be numbered without gaps; they just have to
  // grow.
  ASSERT_EQ(kdb_replica_apply(follower.env, 7, &set, 1), 0);
  const KdbWriteSet later = commit_with_write_set(leader.env, [&](Transaction* t) { EXPECT_EQ(put_kv(ldb, t, "a", "2"), 0); });
  ASSERT_EQ(kdb_replica_apply(follower.env, 6, &later, 1), 0);  // older: skipped
  follower.close();
  follower.open();
  // A new environment on the same directory answers 7, so the index is stored with the data and
  // not kept in memory.
  EXPECT_EQ(follower.applied(), 7u);
  ASSERT_EQ(kdb_replica_apply(follower.env, 7, &later, 1), 0);  // replayed after the reopen: skipped
  Database* fdb = follower.open_db(KDB_BTREE, 0);
  // The set with "2" was offered at 6 and at 7, neither above the applied index, so "1" is still
  // there.
  EXPECT_EQ(walk(fdb), (Records{{"a", "1"}}));
  // An entry with no writes still moves the index.
  ASSERT_EQ(kdb_replica_apply(follower.env, 9, nullptr, 0), 0);
  // Null is accepted for the sets when their count is 0; with a count of 1 it is refused, as a
  // later test checks.
  EXPECT_EQ(follower.applied(), 9u);
}

TEST(Replica, AnApplyPastTheMapCeilingLeavesTheFollowerAsItWas) {
  Home leader;
  // This setting names no home, so it affects whichever one opens next. The leader is therefore
  // built before it, and it is put back to 0 as soon as the follower is open.
  __kdb_set_first_map_size(256 * 1024);
  Home follower(1 << 20);
  __kdb_set_first_map_size(0);
  Database* ldb = leader.open_db(KDB_BTREE, 0);
  Database* fdb = follower.open_db(KDB_BTREE, 0);
  const KdbWriteSet small = commit_with_write_set(leader.env, [&](Transaction* t) { EXPECT_EQ(put_kv(ldb, t, "a", "1"), 0); });
  ASSERT_EQ(kdb_replica_apply(follower.env, 1, &small, 1), 0);
  const KdbWriteSet change = commit_with_write_set(leader.env, [&](Transaction* t) { EXPECT_EQ(put_kv(ldb, t, "a", "2"), 0); });
  // Forty values of 60000 bytes make 2.4 million bytes, more than the follower's ceiling of
  // 1048576. The leader has no ceiling set and commits them.
  const KdbWriteSet huge = commit_with_write_set(leader.env, [&](Transaction* t) {
    for (int i = 0; i < 40; ++i) EXPECT_EQ(put_kv(ldb, t, "big" + std::to_string(i), std::string(60000, 'x')), 0);
  });
  // The first set of the entry fits, the second does not: neither lands.
  const KdbWriteSet entry[] = {change, huge};
  EXPECT_EQ(kdb_replica_apply(follower.env, 2, entry, 2), ENOSPC);
  // "a" would read "2" if the first set had stayed behind when the second ran out of space.
  EXPECT_EQ(walk(fdb), (Records{{"a", "1"}}));
  EXPECT_EQ(follower.applied(), 1u);
  // The entry is not taken for applied: once it fits, it applies.
  ASSERT_EQ(kdb_replica_apply(follower.env, 2, &change, 1), 0);
  EXPECT_EQ(walk(fdb), (Records{{"a", "2"}}));
  EXPECT_EQ(follower.applied(), 2u);
}

TEST(Replica, OpsThatNoCommitMakesAreRefusedWithNothingApplied) {
  Home leader, follower;
  Database* ldb = leader.open_db(KDB_BTREE, 0);
  Database* fdb = follower.open_db(KDB_BTREE, 0);
  const KdbWriteSet good = commit_with_write_set(leader.env, [&](Transaction* t) { EXPECT_EQ(put_kv(ldb, t, "a", "1"), 0); });
  ASSERT_EQ(good.main.size(), 1u);
  // Taken from a real write set, so it is a key in the form the store keeps. The bad operations
  // built on it are then wrong in the one respect their label names.
  const std::string key = good.main[0].key;
  // dup chooses the list the operation goes into, main or dups. The flag that opens op is true for
  // a put and false for a delete. The 512-byte strings are one byte over LMDB's default limit of
  // 511, which holds for keys and for duplicate items.
  const struct {
    const char* label;
    bool dup;
    KdbReplicaOp op;
  } bad[] = {
      {"an empty key", false, {true, "", "v"}},
      {"a key longer than the store keeps", false, {true, std::string(512, 'k'), "v"}},
      {"a plain delete with a value", false, {false, key, "v"}},
      {"an empty duplicate key", true, {true, "", "v"}},
      {"a duplicate item longer than the store keeps", true, {true, key, std::string(512, 'v')}},
  };
  for (const auto& b : bad) {
    KdbWriteSet wrong;
    (b.dup ? wrong.dups : wrong.main).push_back(b.op);
    // The valid set goes first, so an apply that checked each set just before writing it would
    // have to undo "a". The empty walk below shows that none of it stays.
    const KdbWriteSet entry[] = {good, wrong};
    EXPECT_EQ(kdb_replica_apply(follower.env, 1, entry, 2), EINVAL) << b.label;
    EXPECT_EQ(follower.applied(), 0u) << b.label;
    EXPECT_TRUE(walk(fdb).empty()) << b.label;
  }
  EXPECT_EQ(kdb_replica_apply(follower.env, 1, nullptr, 1), EINVAL);
  EXPECT_EQ(kdb_replica_apply(nullptr, 1, &good, 1), EINVAL);
  uint64_t index = 0;
  EXPECT_EQ(kdb_replica_applied_index(follower.env, nullptr), EINVAL);
  // Created but never opened: both calls must answer EINVAL for such a handle. It still has to be
  // closed.
  Environment* unopened = nullptr;
  ASSERT_EQ(db_env_create(&unopened, 0), 0);
  EXPECT_EQ(kdb_replica_apply(unopened, 1, &good, 1), EINVAL);
  EXPECT_EQ(kdb_replica_applied_index(unopened, &index), EINVAL);
  unopened->close(0);
}

TEST(Replica, AWriteSetIsTheTopLevelTransactionsWithItsNestedOnesCommitted) {
  Home leader, follower;
  Database* ldb = leader.open_db(KDB_BTREE, 0);
  Database* fdb = follower.open_db(KDB_BTREE, 0);
  KdbWriteSet set;
  // A null transaction, a null result, a nested transaction and a parent with a live child all
  // answer EINVAL, and the parent can still be used after each refusal.
  EXPECT_EQ(kdb_txn_write_set(nullptr, &set), EINVAL);
  Transaction* parent = nullptr;
  Transaction* child = nullptr;
  ASSERT_EQ(txn_begin(leader.env, nullptr, &parent, 0), 0);
  EXPECT_EQ(kdb_txn_write_set(parent, nullptr), EINVAL);
  ASSERT_EQ(put_kv(ldb, parent, "p", "parent"), 0);
  ASSERT_EQ(txn_begin(leader.env, parent, &child, 0), 0);
  ASSERT_EQ(put_kv(ldb, child, "c", "child"), 0);
  EXPECT_EQ(kdb_txn_write_set(child, &set), EINVAL) << "nested";
  EXPECT_EQ(kdb_txn_write_set(parent, &set), EINVAL) << "its nested transaction is live";
  ASSERT_EQ(txn_commit(child, 0), 0);
  // Taking the set does not end the transaction, so the commit still follows. With the child
  // committed, its write counts as the parent's, which gives the two entries "p" and "c".
  ASSERT_EQ(kdb_txn_write_set(parent, &set), 0);
  ASSERT_EQ(txn_commit(parent, 0), 0);
  EXPECT_EQ(set.main.size(), 2u);
  // Writes to a database without duplicates go to main alone.
  EXPECT_TRUE(set.dups.empty());
  ASSERT_EQ(kdb_replica_apply(follower.env, 1, &set, 1), 0);
  EXPECT_EQ(walk(fdb), walk(ldb));
}


TEST(Replica, WritesToADatabaseRemovedBeforeTheCommitAreLeftOut) {
  Home leader;
  Database* ldb = leader.open_db(KDB_BTREE, 0);
  Database* gone = nullptr;
  // Opened by hand, because open_db knows a single name and this test needs a second database.
  ASSERT_EQ(db_create(&gone, leader.env, 0), 0);
  ASSERT_EQ(gone->open("gone.db", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(leader.env, nullptr, &t, 0), 0);
  ASSERT_EQ(put_kv(ldb, t, "kept", "1"), 0);
  ASSERT_EQ(put_kv(gone, t, "dropped", "2"), 0);
  Database* remover = nullptr;
  ASSERT_EQ(db_create(&remover, leader.env, 0), 0);
  // Removed outside t, while t still holds an uncommitted write to it. Taking the write set and
  // committing must both succeed after that.
  ASSERT_EQ(remover->remove("gone.db", nullptr, 0), 0);
  KdbWriteSet set;
  ASSERT_EQ(kdb_txn_write_set(t, &set), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);
  ASSERT_EQ(set.main.size(), 1u);
  // Stored keys carry four bytes in front of the caller's key, so those are cut off before
  // comparing.
  EXPECT_EQ(set.main[0].key.substr(4), "kept");
  gone->close(0);
}


// A leader in capture mode: nothing it commits shows, nor takes its keys
// from the transactions it overlaps, until its entry is applied and
// settled.
class CaptureMode : public testing::Test {
 protected:
  // The switch takes no environment and so covers the whole process. TearDown has to turn it off,
  // or later tests would have their commits captured too.
  void SetUp() override { kdb_replica_capture(true); }
  void TearDown() override { kdb_replica_capture(false); }
  // Takes what the leader captured, applies it as entry `index` to each of
  // homes, and settles it on the leader: the round a log entry makes.
  size_t commit_round(Home& leader, uint64_t index, std::vector<Home*> homes) {
    std::vector<KdbCapturedCommit> captured;
    EXPECT_EQ(kdb_replica_take_captured(leader.env, &captured), 0);
    std::vector<KdbWriteSet> sets;
    // Apply wants one array and a count, so the write sets are gathered in the order they were
    // captured, which is the order they will be applied in.
    for (const KdbCapturedCommit& c : captured) sets.push_back(c.writes);
    for (Home* home : homes) EXPECT_EQ(kdb_replica_apply(home->env, index, sets.data(), sets.size()), 0);
    // Settling the last id settles the earlier ones of the round as well. It comes after the
    // applies, so that keys are let go once their new values can be read. The guard is needed
    // because back() on an empty vector is undefined.
    if (!captured.empty()) {
      EXPECT_EQ(kdb_replica_settle(leader.env, captured.back().id), 0);
    }
    return captured.size();
  }
  static std::string get(Database* db, Transaction* t, const std::string& k) {
    Datum key = in(k), data{};
    // A failure comes back as its code in brackets, for example "(5)" for a status of 5, so a test
    // can compare a value or an error in one expectation.
    const int rc = db->get(t, &key, &data, 0);
    return rc == 0 ? str(data) : "(" + std::to_string(rc) + ")";
  }
};

TEST_F(CaptureMode, ACommitShowsOnceAppliedAndHoldsItsKeysUntilSettled) {
  Home leader, follower;
  // Capture is off during the setup, so both homes get the database and its first records by
  // ordinary commits and the counts below start from nothing.
  kdb_replica_capture(false);
  Database* db = leader.open_db(KDB_BTREE, 0);
  Database* fdb = follower.open_db(KDB_BTREE, 0);
  for (Database* d : {db, fdb}) {
    ASSERT_EQ(put_kv(d, nullptr, "x", "0"), 0);
    ASSERT_EQ(put_kv(d, nullptr, "y", "0"), 0);
  }
  kdb_replica_capture(true);
  const std::string absent = "(" + std::to_string(KDB_NOTFOUND) + ")";

  Transaction* before = nullptr;  // begun before the commit
  ASSERT_EQ(txn_begin(leader.env, nullptr, &before, 0), 0);
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(leader.env, nullptr, &t, 0), 0);
  ASSERT_EQ(put_kv(db, t, "x", "1"), 0);
  (void)kdb_commit_group_joined();
  ASSERT_EQ(txn_commit(t, 0), 0);
  const uint64_t ticket = kdb_commit_group_joined();
  EXPECT_NE(ticket, 0u) << "the commit's reply waits for its entry";
  ASSERT_EQ(put_kv(db, nullptr, "z", "single"), 0);  // a put of its own is captured too
  // The commit has answered 0, but its value is not readable until its entry is applied.
  EXPECT_EQ(get(db, nullptr, "x"), "0");
  EXPECT_EQ(get(db, nullptr, "z"), absent);

  Transaction* between = nullptr;  // begun after the commit, before its entry is applied
  ASSERT_EQ(txn_begin(leader.env, nullptr, &between, 0), 0);
  EXPECT_EQ(get(db, between, "x"), "0");
  // The write is refused at once instead of waiting for the key, so the caller has to abort and
  // try again.
  EXPECT_EQ(put_kv(db, between, "x", "lost update"), KDB_LOCK_DEADLOCK) << "x is held until settled";
  EXPECT_EQ(put_kv(db, between, "y", "free"), 0) << "keys the commit did not write are not held";
  // Throws away the write to y as well, which is why y still reads "0" at the end.
  ASSERT_EQ(txn_abort(between), 0);

  // The two are the transaction on x and the single put of z; the aborted transaction adds none.
  EXPECT_EQ(commit_round(leader, 5, {&leader, &follower}), 2u);
  EXPECT_EQ(get(db, nullptr, "x"), "1");
  EXPECT_EQ(get(db, nullptr, "z"), "single");
  // x is settled by now, so the hold is not the cause: this transaction's snapshot is older than
  // the value it would overwrite.
  EXPECT_EQ(put_kv(db, before, "x", "stale"), KDB_LOCK_DEADLOCK) << "a transaction older than the commit conflicts";
  ASSERT_EQ(txn_abort(before), 0);
  Transaction* after = nullptr;
  ASSERT_EQ(txn_begin(leader.env, nullptr, &after, 0), 0);
  EXPECT_EQ(put_kv(db, after, "x", "2"), 0);
  ASSERT_EQ(txn_commit(after, 0), 0);
  EXPECT_EQ(commit_round(leader, 6, {&leader, &follower}), 1u);
  EXPECT_EQ(walk(fdb), walk(db));
  EXPECT_EQ(walk(db), (Records{{"x", "2"}, {"y", "0"}, {"z", "single"}}));
  // A transaction that wrote nothing is not captured.
  ASSERT_EQ(txn_begin(leader.env, nullptr, &t, 0), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);
  // No homes are passed, and with nothing captured there is nothing to settle either.
  EXPECT_EQ(commit_round(leader, 7, {}), 0u);
}

// Puts of their own that read nothing follow one another on a held key, in
// log order, where a transaction's write would have to wait: the key stays
// held until the last of them is settled.
TEST_F(CaptureMode, SinglePutsTakeOverAHeldKeyUntilTheLastIsSettled) {
  Home leader;
  Database* db = leader.open_db(KDB_BTREE, 0);
  std::vector<KdbCapturedCommit> captured;
  ASSERT_EQ(kdb_replica_take_captured(leader.env, &captured), 0);  // the database's creation
  // The database was made while capturing, so its creation is applied and settled first; what
  // follows then concerns the key x alone.
  ASSERT_EQ(kdb_replica_apply(leader.env, 1, &captured[0].writes, 1), 0);
  ASSERT_EQ(kdb_replica_settle(leader.env, captured[0].id), 0);

  ASSERT_EQ(put_kv(db, nullptr, "x", "1"), 0);
  ASSERT_EQ(put_kv(db, nullptr, "x", "2"), 0) << "a second put of its own does not conflict";
  Transaction* t = nullptr;
  ASSERT_EQ(txn_begin(leader.env, nullptr, &t, 0), 0);
  EXPECT_EQ(put_kv(db, t, "x", "lost"), KDB_LOCK_DEADLOCK);
  ASSERT_EQ(txn_abort(t), 0);
  ASSERT_EQ(kdb_replica_take_captured(leader.env, &captured), 0);
  // The vector still held the creation's commit, so a size of 2 shows that taking replaces the
  // contents and does not append.
  ASSERT_EQ(captured.size(), 2u);
  const KdbWriteSet both[] = {captured[0].writes, captured[1].writes};
  ASSERT_EQ(kdb_replica_apply(leader.env, 2, both, 2), 0);
  EXPECT_EQ(get(db, nullptr, "x"), "2") << "applied in the order answered";
  // Settles the first put by itself. Both values are applied already, but the hold on x has passed
  // to the second put and must outlast this call.
  ASSERT_EQ(kdb_replica_settle(leader.env, captured[0].id), 0);
  ASSERT_EQ(txn_begin(leader.env, nullptr, &t, 0), 0);
  EXPECT_EQ(put_kv(db, t, "x", "early"), KDB_LOCK_DEADLOCK) << "held by the second until it is settled";
  ASSERT_EQ(txn_abort(t), 0);
  ASSERT_EQ(kdb_replica_settle(leader.env, captured[1].id), 0);
  ASSERT_EQ(txn_begin(leader.env, nullptr, &t, 0), 0);
  // With the second put settled nobody holds x, and this transaction began after both were
  // applied.
  EXPECT_EQ(put_kv(db, t, "x", "3"), 0);
  ASSERT_EQ(txn_commit(t, 0), 0);
}

TEST_F(CaptureMode, ACreatedDatabaseTravelsAsCatalogRecordsAndItsNameIsHeld) {
  Home leader, follower;
  Database* db = leader.open_db(KDB_BTREE, 0);  // created while capturing
  ASSERT_NE(db, nullptr);
  EXPECT_NE(kdb_commit_group_joined(), 0u) << "the open's reply waits for the creation's entry";
  // The new handle takes writes before its creation has been applied anywhere.
  ASSERT_EQ(put_kv(db, nullptr, "k", "v"), 0);
  Database* again = nullptr;
  ASSERT_EQ(db_create(&again, leader.env, 0), 0);
  // The creation is not settled, so the name can be neither opened nor created a second time. The
  // refused handle is closed and a new one made for the later try.
  EXPECT_EQ(again->open("t.db", nullptr, KDB_BTREE, KDB_CREATE, 0), KDB_LOCK_DEADLOCK);
  again->close(0);
  Database* other = nullptr;  // a second database, created in the same round
  ASSERT_EQ(db_create(&other, leader.env, 0), 0);
  ASSERT_EQ(other->open("u.db", nullptr, KDB_HASH, KDB_CREATE, 0), 0);
  ASSERT_EQ(put_kv(other, nullptr, "k", "u"), 0);
  // Two creations and two puts; the refused open adds nothing.
  EXPECT_EQ(commit_round(leader, 1, {&leader, &follower}), 4u);

  for (Home* home : {&leader, &follower}) {
    for (auto [name, type, value] : {std::tuple{"t.db", KDB_BTREE, "v"}, std::tuple{"u.db", KDB_HASH, "u"}}) {
      Database* d = nullptr;
      ASSERT_EQ(db_create(&d, home->env, 0), 0);
      // Neither KDB_CREATE nor a type is given, so the open succeeds only if the applied records
      // describe the database. The follower never created one itself.
      ASSERT_EQ(d->open(name, nullptr, KDB_UNKNOWN, 0, 0), 0) << name;
      EXPECT_EQ(d->get_type(), type) << name;
      EXPECT_EQ(get(d, nullptr, "k"), value) << name;
      d->close(0);
    }
  }
  // Created again once settled: it exists, so it is opened.
  ASSERT_EQ(db_create(&again, leader.env, 0), 0);
  EXPECT_EQ(again->open("t.db", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
  again->close(0);
  other->close(0);
}

// Truncating, renaming and removing databases travel as writes too, applied
// at their place in the log: a truncation empties what a commit before it
// wrote though that commit was not applied when the truncation was taken.
// Their names are held until settled; a removed database refuses its
// handles at once.
TEST_F(CaptureMode, TruncatingRenamingAndRemovingTravelAsWrites) {
  Home leader, follower;
  kdb_replica_capture(false);
  for (Home* home : {&leader, &follower}) {
    for (const char* name : {"t.db", "u.db", "w.db"}) {
      Database* d = nullptr;
      ASSERT_EQ(db_create(&d, home->env, 0), 0);
      ASSERT_EQ(d->open(name, nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
      // The value is the database's own name, so a record found later tells which database it came
      // from, even after a rename.
      ASSERT_EQ(put_kv(d, nullptr, "old", name), 0);
      d->close(0);
    }
  }
  kdb_replica_capture(true);
  // Closes the handle when the open fails, so callers own just what is not null. The cast keeps
  // both returns of the type Database*, as the deduced return type requires.
  auto open = [](Home& home, const char* name, uint32_t flags, int* status) {
    Database* d = nullptr;
    EXPECT_EQ(db_create(&d, home.env, 0), 0);
    *status = d->open(name, nullptr, KDB_BTREE, flags, 0);
    if (*status != 0) {
      d->close(0);
      return static_cast<Database*>(nullptr);
    }
    return d;
  };
  int status = 0;
  Database* t = open(leader, "t.db", 0, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(put_kv(t, nullptr, "new", "before the truncation"), 0);  // captured, not applied
  // A second handle truncates while t stays open, with the put through t still waiting to be
  // applied.
  Database* truncated = open(leader, "t.db", KDB_TRUNCATE, &status);
  ASSERT_EQ(status, 0);
  Database* w = open(leader, "w.db", 0, &status);
  ASSERT_EQ(status, 0);
  Database* renamer = nullptr;
  ASSERT_EQ(db_create(&renamer, leader.env, 0), 0);
  ASSERT_EQ(renamer->rename("u.db", nullptr, "v.db", 0), 0);
  EXPECT_EQ(open(leader, "v.db", 0, &status), nullptr);
  EXPECT_EQ(status, KDB_LOCK_DEADLOCK) << "the new name is held until settled";
  Database* remover = nullptr;
  ASSERT_EQ(db_create(&remover, leader.env, 0), 0);
  ASSERT_EQ(remover->remove("w.db", nullptr, 0), 0);
  // The removal is not applied yet, but this refusal does not wait for that. The put is not
  // captured either.
  EXPECT_EQ(put_kv(w, nullptr, "k", "v"), EINVAL) << "a removed database refuses its handles at once";
  EXPECT_EQ(walk(t), (Records{{"old", "t.db"}})) << "nothing applied yet";

  // The put, the truncation, the rename and the removal; the refused open and the refused put do
  // not count.
  EXPECT_EQ(commit_round(leader, 3, {&leader, &follower}), 4u);
  for (Home* home : {&leader, &follower}) {
    Database* d = open(*home, "t.db", 0, &status);
    ASSERT_EQ(status, 0);
    // Applied the other way round, the record "new" would have outlived the truncation.
    EXPECT_TRUE(walk(d).empty()) << "the truncation came after the put in the log";
    d->close(0);
    d = open(*home, "v.db", 0, &status);
    ASSERT_EQ(status, 0);
    // The record still says "u.db", so the rename carried the contents along and did not make an
    // empty database.
    EXPECT_EQ(walk(d), (Records{{"old", "u.db"}}));
    d->close(0);
    EXPECT_EQ(open(*home, "u.db", 0, &status), nullptr);
    EXPECT_EQ(status, ENOENT);
    EXPECT_EQ(open(*home, "w.db", 0, &status), nullptr);
    EXPECT_EQ(status, ENOENT);
  }
  t->close(0);
  truncated->close(0);
  w->close(0);
}

// A removal whose entry failed leaves its database usable on the member
// that took it.
TEST_F(CaptureMode, ARemovalThatFailedLeavesTheDatabaseUsable) {
  Home leader;
  kdb_replica_capture(false);
  // Created with capture off, so the removal is the single commit taken below.
  Database* db = leader.open_db(KDB_BTREE, 0);
  kdb_replica_capture(true);
  Database* remover = nullptr;
  ASSERT_EQ(db_create(&remover, leader.env, 0), 0);
  ASSERT_EQ(remover->remove("t.db", nullptr, 0), 0);
  EXPECT_EQ(put_kv(db, nullptr, "k", "v"), EINVAL);
  std::vector<KdbCapturedCommit> captured;
  ASSERT_EQ(kdb_replica_take_captured(leader.env, &captured), 0);
  ASSERT_EQ(captured.size(), 1u);
  // The false marks the entry as failed. Nothing was applied before it, and settling this way
  // makes the open handle take writes again.
  ASSERT_EQ(kdb_replica_settle(leader.env, captured[0].id, false), 0);
  EXPECT_EQ(put_kv(db, nullptr, "k", "v"), 0);
  db->close(0);
}

TEST_F(CaptureMode, CatalogChangesThatCaptureDoesNotCarryAreRefused) {
  Home leader;
  Database* d = nullptr;
  ASSERT_EQ(db_create(&d, leader.env, 0), 0);
  EXPECT_EQ(d->open(nullptr, nullptr, KDB_BTREE, KDB_CREATE, 0), EINVAL) << "a temporary database";
  d->close(0);
  Environment* other = nullptr;
  ASSERT_EQ(db_env_create(&other, 0), 0);
  // Called through an environment that was never opened, on the directory the leader has open.
  // KDB_FORCE does not get past the refusal.
  EXPECT_EQ(other->remove(leader.dir.c_str(), KDB_FORCE), EINVAL) << "removing the home";
}

}  // namespace
}  // namespace store_test
