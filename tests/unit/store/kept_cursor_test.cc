// Cursor steps that move the LMDB cursor kept from the step before, and
// reads through a snapshot kept from the read before: what they see must be
// what a fresh search in a fresh snapshot would find. Without a transaction
// each step sees every commit made since the last one, the record it stands
// on deleted included; inside one it sees its transaction's writes and no
// other. Steps stay inside their own database, survive a map growth on
// another thread, give back their snapshots, and results outlive the buffers
// the cursor reuses as their flags promise.
#include <kestrune/internal/store_usage.h>

#include <atomic>
#include <functional>
#include <thread>

#include "store_fixture.h"

namespace store_test {
namespace {

class KeptCursorTest : public StoreTest {
 public:
  // For the cases' commits, which get the fixture as a pointer.
  using StoreTest::del;
  using StoreTest::env;
  using StoreTest::home;
  using StoreTest::put;

 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db = open_db("k.db", KDB_BTREE);
    ASSERT_NE(db, nullptr);
    for (const char* k : {"b", "d", "f", "h"}) ASSERT_EQ(put(db, nullptr, k, std::string("v") + k), 0);
  }
  void TearDown() override {
    if (db != nullptr) db->close(0);
    StoreTest::TearDown();
  }
  // "key=data" of the item the cursor lands on, or "!<code>".
  static std::string step(Cursor* c, uint32_t op) {
    Datum key{}, data{};
    int ret = c->get(&key, &data, op);
    if (ret != 0) return "!" + std::to_string(ret);
    return str(key) + "=" + str(data);
  }
  uint32_t snapshots() const {
    KdbHomeUsage usage{};
    return kdb_home_usage(home.c_str(), &usage) == 0 ? usage.snapshots : 0;
  }
  Database* db = nullptr;
};

// A commit between two steps of a cursor without a transaction, made
// through this handle, another handle on the home, or a transaction.
TEST_F(KeptCursorTest, ACursorWithoutATransactionSeesEveryCommitBetweenItsSteps) {
  struct Case {
    const char* name;
    std::function<void(KeptCursorTest*, Database*, const char*)> commit;
    std::vector<std::string> ahead;  // NEXT from "d" to the end
    std::vector<std::string> back;   // PREV from the last
  };
  const std::vector<Case> cases = {
      {"put ahead", [](KeptCursorTest* t, Database* db, const char*) { ASSERT_EQ(t->put(db, nullptr, "e", "ve"), 0); },
       {"e=ve", "f=vf", "h=vh"}, {"h=vh", "f=vf", "e=ve", "d=vd", "b=vb"}},
      {"overwrite ahead",
       [](KeptCursorTest* t, Database* db, const char*) { ASSERT_EQ(t->put(db, nullptr, "f", "new"), 0); },
       {"f=new", "h=vh"}, {"h=vh", "f=new", "d=vd", "b=vb"}},
      {"delete ahead", [](KeptCursorTest* t, Database* db, const char*) { ASSERT_EQ(t->del(db, nullptr, "f"), 0); },
       {"h=vh"}, {"h=vh", "d=vd", "b=vb"}},
      {"delete the record it stands on",
       [](KeptCursorTest* t, Database* db, const char*) { ASSERT_EQ(t->del(db, nullptr, "d"), 0); },
       {"f=vf", "h=vh"}, {"h=vh", "f=vf", "b=vb"}},
      {"put behind", [](KeptCursorTest* t, Database* db, const char*) { ASSERT_EQ(t->put(db, nullptr, "c", "vc"), 0); },
       {"f=vf", "h=vh"}, {"h=vh", "f=vf", "d=vd", "c=vc", "b=vb"}},
      {"commit through another handle",
       [](KeptCursorTest* t, Database*, const char* file) {
         Environment* other = nullptr;
         ASSERT_EQ(db_env_create(&other, 0), 0);
         ASSERT_EQ(other->open(t->home.c_str(), KDB_INIT_TXN | KDB_ENV_NOSYNC, 0), 0);
         Database* odb = nullptr;
         ASSERT_EQ(db_create(&odb, other, 0), 0);
         ASSERT_EQ(odb->open(file, nullptr, KDB_BTREE, 0, 0), 0);
         const std::string key = "e", value = "other";
         Datum k = in(key), d = in(value);
         ASSERT_EQ(odb->put(nullptr, &k, &d, 0), 0);
         other->close(0);
       },
       {"e=other", "f=vf", "h=vh"}, {"h=vh", "f=vf", "e=other", "d=vd", "b=vb"}},
      {"transaction of two writes",
       [](KeptCursorTest* t, Database* db, const char*) {
         Transaction* txn = nullptr;
         ASSERT_EQ(txn_begin(t->env, nullptr, &txn, 0), 0);
         ASSERT_EQ(t->put(db, txn, "g", "vg"), 0);
         ASSERT_EQ(t->del(db, txn, "h"), 0);
         ASSERT_EQ(txn->commit(0), 0);
       },
       {"f=vf", "g=vg"}, {"g=vg", "f=vf", "d=vd", "b=vb"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = "case" + std::to_string(n++) + ".db";
    Database* cdb = open_db(file.c_str(), KDB_BTREE);
    ASSERT_NE(cdb, nullptr);
    for (const char* k : {"b", "d", "f", "h"}) ASSERT_EQ(put(cdb, nullptr, k, std::string("v") + k), 0);
    Cursor* cur = nullptr;
    ASSERT_EQ(cdb->cursor(nullptr, &cur, 0), 0);
    // Two steps first, so that the second moved the kept LMDB cursor.
    ASSERT_EQ(step(cur, KDB_FIRST), "b=vb");
    ASSERT_EQ(step(cur, KDB_NEXT), "d=vd");
    c.commit(this, cdb, file.c_str());
    std::vector<std::string> walked;
    for (std::string s = step(cur, KDB_NEXT); s[0] != '!'; s = step(cur, KDB_NEXT)) walked.push_back(s);
    EXPECT_EQ(walked, c.ahead);
    walked.clear();
    for (std::string s = step(cur, KDB_LAST); s[0] != '!'; s = step(cur, KDB_PREV)) walked.push_back(s);
    EXPECT_EQ(walked, c.back);
    cur->close();
    cdb->close(0);
  }
}

TEST_F(KeptCursorTest, ACursorInATransactionSeesItsOwnWritesBetweenStepsAndNoCommitOfOthers) {
  Transaction* txn = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
  Cursor* cur = nullptr;
  ASSERT_EQ(db->cursor(txn, &cur, 0), 0);
  ASSERT_EQ(step(cur, KDB_FIRST), "b=vb");
  ASSERT_EQ(step(cur, KDB_NEXT), "d=vd");
  // Its own writes, through the database and through a nested transaction.
  ASSERT_EQ(put(db, txn, "e", "mine"), 0);
  Transaction* child = nullptr;
  ASSERT_EQ(txn_begin(env, txn, &child, 0), 0);
  ASSERT_EQ(del(db, child, "f"), 0);
  ASSERT_EQ(child->commit(0), 0);
  // A commit without the transaction, which its snapshot does not hold.
  ASSERT_EQ(put(db, nullptr, "g", "theirs"), 0);
  EXPECT_EQ(step(cur, KDB_NEXT), "e=mine");
  EXPECT_EQ(step(cur, KDB_NEXT), "h=vh");
  EXPECT_EQ(step(cur, KDB_NEXT), "!-30901");
  EXPECT_EQ(step(cur, KDB_PREV), "e=mine");
  EXPECT_EQ(step(cur, KDB_PREV), "d=vd");
  // A delete through the cursor, then steps on from the deleted place.
  Datum k{}, d{};
  ASSERT_EQ(cur->del(0), 0);
  EXPECT_EQ(cur->get(&k, &d, KDB_CURRENT), KDB_KEYEMPTY);
  EXPECT_EQ(step(cur, KDB_NEXT), "e=mine");
  EXPECT_EQ(step(cur, KDB_PREV), "b=vb");
  cur->close();
  ASSERT_EQ(txn->abort(), 0);
}

// Databases share LMDB's trees: a step past a database's first or last
// record must not land in its neighbour.
TEST_F(KeptCursorTest, StepsEndAtTheEdgesOfTheirDatabase) {
  Database* before = open_db("a.db", KDB_BTREE);
  Database* after = open_db("z.db", KDB_RECNO);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  ASSERT_EQ(put(before, nullptr, "zz", "neighbour"), 0);
  for (uint32_t n = 1; n <= 3; ++n) {
    Recno r(n);
    const std::string value = "r" + std::to_string(n);
    Datum d = in(value);
    ASSERT_EQ(after->put(nullptr, &r.d, &d, 0), 0);
  }
  for (bool in_txn : {false, true}) {
    SCOPED_TRACE(in_txn ? "in a transaction" : "without one");
    Transaction* txn = nullptr;
    if (in_txn) {
      ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
    }
    Cursor* cur = nullptr;
    ASSERT_EQ(db->cursor(txn, &cur, 0), 0);
    std::vector<std::string> walked;
    for (std::string s = step(cur, KDB_FIRST); s[0] != '!'; s = step(cur, KDB_NEXT)) walked.push_back(s);
    EXPECT_EQ(walked, (std::vector<std::string>{"b=vb", "d=vd", "f=vf", "h=vh"}));
    EXPECT_EQ(step(cur, KDB_PREV), "f=vf");
    walked.clear();
    for (std::string s = step(cur, KDB_LAST); s[0] != '!'; s = step(cur, KDB_PREV)) walked.push_back(s);
    EXPECT_EQ(walked, (std::vector<std::string>{"h=vh", "f=vf", "d=vd", "b=vb"}));
    EXPECT_EQ(step(cur, KDB_NEXT), "d=vd");
    cur->close();
    // Record numbers come back as numbers from a step.
    ASSERT_EQ(after->cursor(txn, &cur, 0), 0);
    Datum k{}, d{};
    ASSERT_EQ(cur->get(&k, &d, KDB_FIRST), 0);
    ASSERT_EQ(cur->get(&k, &d, KDB_NEXT), 0);
    EXPECT_EQ(num(k), 2u);
    EXPECT_EQ(str(d), "r2");
    ASSERT_EQ(cur->get(&k, &d, KDB_NEXT), 0);
    EXPECT_EQ(num(k), 3u);
    EXPECT_EQ(cur->get(&k, &d, KDB_NEXT), KDB_NOTFOUND);
    cur->close();
    if (txn != nullptr) {
      ASSERT_EQ(txn->abort(), 0);
    }
  }
  before->close(0);
  after->close(0);
}

TEST_F(KeptCursorTest, SortedDuplicatesStepThroughTheirItems) {
  Database* dups = open_db("dup.db", KDB_BTREE, KDB_DUPSORT);
  ASSERT_NE(dups, nullptr);
  for (const char* v : {"3", "1", "2"}) ASSERT_EQ(put(dups, nullptr, "k", v), 0);
  ASSERT_EQ(put(dups, nullptr, "m", "9"), 0);
  Cursor* cur = nullptr;
  ASSERT_EQ(dups->cursor(nullptr, &cur, 0), 0);
  ASSERT_EQ(step(cur, KDB_FIRST), "k=1");
  ASSERT_EQ(step(cur, KDB_NEXT), "k=2");
  // The item it stands on goes, and another comes after it.
  Transaction* txn = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
  Cursor* writer = nullptr;
  ASSERT_EQ(dups->cursor(txn, &writer, 0), 0);
  const std::string key = "k", item = "2";
  Datum k = in(key), d = in(item);
  ASSERT_EQ(writer->get(&k, &d, KDB_GET_BOTH), 0);
  ASSERT_EQ(writer->del(0), 0);
  writer->close();
  ASSERT_EQ(put(dups, txn, "k", "25"), 0);
  ASSERT_EQ(txn->commit(0), 0);
  EXPECT_EQ(step(cur, KDB_NEXT), "k=25");
  EXPECT_EQ(step(cur, KDB_NEXT), "k=3");
  EXPECT_EQ(step(cur, KDB_NEXT), "m=9");
  EXPECT_EQ(step(cur, KDB_PREV), "k=3");
  cur->close();
  dups->close(0);
}

// A step that fails leaves the cursor where it stood, though the LMDB
// cursor moved; results outlive the buffers the cursor reuses as their
// flags promise.
TEST_F(KeptCursorTest, ResultsAndFailedStepsWithTheBuffersTheCursorReuses) {
  for (bool in_txn : {false, true}) {
    SCOPED_TRACE(in_txn ? "in a transaction" : "without one");
    Transaction* txn = nullptr;
    if (in_txn) {
      ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
    }
    Cursor* cur = nullptr;
    ASSERT_EQ(db->cursor(txn, &cur, 0), 0);
    Datum k1{}, d1{};
    d1.flags = KDB_DBT_MALLOC;
    k1.flags = KDB_DBT_MALLOC;
    ASSERT_EQ(cur->get(&k1, &d1, KDB_FIRST), 0);
    char room[8];
    Datum k2{}, d2{};
    d2.flags = KDB_DBT_USERMEM;
    d2.data = room;
    d2.ulen = sizeof room;
    ASSERT_EQ(cur->get(&k2, &d2, KDB_NEXT), 0);
    EXPECT_EQ(str(d2), "vd");
    // Too little room: ENOMEM with the size needed, and no move.
    Datum k3{}, d3{};
    d3.flags = KDB_DBT_USERMEM;
    d3.data = room;
    d3.ulen = 1;
    EXPECT_EQ(cur->get(&k3, &d3, KDB_NEXT), ENOMEM);
    EXPECT_EQ(d3.size, 2u);
    Datum k4{}, d4{};
    ASSERT_EQ(cur->get(&k4, &d4, KDB_NEXT), 0);
    EXPECT_EQ(str(k4), "f");
    ASSERT_EQ(cur->get(&k4, &d4, KDB_NEXT), 0);
    EXPECT_EQ(str(k4), "h");
    EXPECT_EQ(step(cur, KDB_PREV), "f=vf");
    // The earlier results are the caller's: still as they were.
    EXPECT_EQ(str(k1), "b");
    EXPECT_EQ(str(d1), "vb");
    EXPECT_EQ(std::string(room, 2), "vd");
    __os_free(k1.data, 0);
    __os_free(d1.data, 0);
    cur->close();
    if (txn != nullptr) {
      ASSERT_EQ(txn->abort(), 0);
    }
  }
}

// Cursors without a transaction keep at most a bounded number of
// snapshots between steps, and give them back as they close, or as their
// environment closes.
TEST_F(KeptCursorTest, KeptSnapshotsAreBoundedAndGivenBack) {
  constexpr int kCursors = 40;
  std::vector<Cursor*> cursors(kCursors);
  for (Cursor*& c : cursors) {
    ASSERT_EQ(db->cursor(nullptr, &c, 0), 0);
    ASSERT_EQ(step(c, KDB_FIRST), "b=vb");
  }
  EXPECT_EQ(snapshots(), 32u);
  // Past the bound, cursors still see every commit.
  ASSERT_EQ(put(db, nullptr, "c", "vc"), 0);
  for (Cursor* c : cursors) EXPECT_EQ(step(c, KDB_NEXT), "c=vc");
  for (int i = 0; i < kCursors / 2; ++i) cursors[i]->close();
  EXPECT_LE(snapshots(), uint32_t{kCursors / 2});
  // Transactions may still take every snapshot but the reserved ones.
  std::vector<Transaction*> txns;
  for (;;) {
    Transaction* t = nullptr;
    if (txn_begin(env, nullptr, &t, 0) != 0) break;
    txns.push_back(t);
  }
  EXPECT_EQ(txns.size(), 4096u - 128u);
  for (Transaction* t : txns) ASSERT_EQ(t->abort(), 0);
  // The rest close with the environment; the home then holds none.
  db = nullptr;
  env->close(0);
  env = nullptr;
  EXPECT_EQ(snapshots(), 0u);
  Environment* remover = nullptr;
  ASSERT_EQ(db_env_create(&remover, 0), 0);
  EXPECT_EQ(remover->remove(home.c_str(), 0), 0);
}

// Reads without a transaction keep their snapshot too: each must see the
// commits made since the last, whoever made them, and a commit of this
// thread gives the kept snapshots back at once.
TEST_F(KeptCursorTest, ReadsWithoutATransactionSeeEveryCommitAndGiveTheirSnapshotBackAtOnesOwn) {
  EXPECT_EQ(get(db, nullptr, "d"), "vd");
  EXPECT_EQ(snapshots(), 1u) << "kept after the read";
  ASSERT_EQ(put(db, nullptr, "d", "mine"), 0);
  EXPECT_EQ(snapshots(), 0u) << "given back by this thread's commit";
  EXPECT_EQ(get(db, nullptr, "d"), "mine");
  // A commit of another thread, through a handle of its own: this thread's
  // snapshot stays kept, and is found stale at the next read.
  std::thread other([&] {
    Environment* oenv = nullptr;
    Database* odb = nullptr;
    ASSERT_EQ(db_env_create(&oenv, 0), 0);
    ASSERT_EQ(oenv->open(home.c_str(), KDB_INIT_TXN | KDB_ENV_NOSYNC, 0), 0);
    ASSERT_EQ(db_create(&odb, oenv, 0), 0);
    ASSERT_EQ(odb->open("k.db", nullptr, KDB_BTREE, 0, 0), 0);
    const std::string key = "d", value = "theirs", gone = "f";
    Datum k = in(key), d = in(value), g = in(gone);
    ASSERT_EQ(odb->put(nullptr, &k, &d, 0), 0);
    ASSERT_EQ(odb->del(nullptr, &g, 0), 0);
    oenv->close(0);
  });
  other.join();
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_EQ(get(db, nullptr, "d"), "theirs");
  int rc = 0;
  get(db, nullptr, "f", &rc);
  EXPECT_EQ(rc, KDB_NOTFOUND);
  // Inside a transaction a read sees its snapshot, not the later commit.
  Transaction* txn = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
  EXPECT_EQ(get(db, txn, "b"), "vb");
  ASSERT_EQ(put(db, nullptr, "b", "later"), 0);
  EXPECT_EQ(get(db, txn, "b"), "vb");
  EXPECT_EQ(get(db, nullptr, "b"), "later");
  ASSERT_EQ(txn->abort(), 0);
}

// Another thread grows the map while this one walks: the kept LMDB cursors
// are positioned again in the new map, never read through the old one.
TEST_F(KeptCursorTest, WalksGoOnWhileAnotherThreadGrowsTheMap) {
  TearDown();
  env = nullptr;
  db = nullptr;
  __kdb_set_first_map_size(256 * 1024);
  SetUp();
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    Environment* wenv = nullptr;
    Database* wdb = nullptr;
    if (db_env_create(&wenv, 0) != 0 || wenv->open(home.c_str(), KDB_INIT_TXN | KDB_ENV_NOSYNC, 0) != 0 ||
        db_create(&wdb, wenv, 0) != 0 || wdb->open("big.db", nullptr, KDB_BTREE, KDB_CREATE, 0) != 0) {
      done = true;
      return;
    }
    std::string value(6000, 'x');
    for (int i = 0; i < 600; ++i) {
      std::string key = "w" + std::to_string(100000 + i);
      Datum k = in(key), d = in(value);
      if (wdb->put(nullptr, &k, &d, 0) != 0) break;
      written = i + 1;
    }
    wenv->close(0);
    done = true;
  });
  Transaction* txn = nullptr;
  ASSERT_EQ(txn_begin(env, nullptr, &txn, 0), 0);
  Cursor* in_txn = nullptr;
  Cursor* bare = nullptr;
  ASSERT_EQ(db->cursor(txn, &in_txn, 0), 0);
  ASSERT_EQ(db->cursor(nullptr, &bare, 0), 0);
  const std::vector<std::string> all = {"b=vb", "d=vd", "f=vf", "h=vh"};
  int walks = 0;
  while (!done || walks < 2) {
    for (Cursor* c : {in_txn, bare}) {
      std::vector<std::string> walked;
      for (std::string s = step(c, KDB_FIRST); s[0] != '!'; s = step(c, KDB_NEXT)) walked.push_back(s);
      ASSERT_EQ(walked, all);
    }
    ++walks;
  }
  writer.join();
  EXPECT_EQ(written.load(), 600);
  KdbHomeUsage usage{};
  ASSERT_EQ(kdb_home_usage(home.c_str(), &usage), 0);
  EXPECT_GT(usage.map_bytes, uint64_t{256 * 1024});
  in_txn->close();
  bare->close();
  ASSERT_EQ(txn->abort(), 0);
  __kdb_set_first_map_size(0);
}

}  // namespace
}  // namespace store_test
