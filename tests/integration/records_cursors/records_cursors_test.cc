// Databases, records and cursors end to end: a client drives a real server
// through the life of btree and recno databases, transactions, cursor
// walks over duplicates, joins and the sweep of an idle cursor.
#include <bit>
#include <chrono>
#include <memory>
#include <thread>

#include "wire_client.h"

// libtirpc's clnt_create keeps netconfig entries it never frees. They are
// the test client's runtime's, not the server's (a process of its own), and
// the fast unwinder cannot see past libtirpc's frames, so the whole module
// is named.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

// Gives each test its own server process, a new home directory and one connected client with the
// environment open. Tests refer to server objects by the integer ids that the replies carry, with
// env_ as the root of them.
class RecordsCursors : public ::testing::Test {
 protected:
  // A failed ASSERT here returns at once, and googletest then skips the test body, so tests can
  // use client_ and env_ without checks. The order matters: the server must be ready before the
  // client connects, and the environment needs an id before it can be opened.
  void SetUp() override {
    std::vector<std::string> args{"-v", "-h", dir_.sub("home", true)};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    server_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server_->wait_ready());
    client_ = std::make_unique<WireClient>();
    ASSERT_TRUE(client_->ok());
    WireClient::Made made = client_->env_create();
    ASSERT_EQ(made.status, 0);
    env_ = made.id;
    ASSERT_EQ(client_->env_open(env_, "home"), 0);
  }

  // Read once, in SetUp, so a derived fixture has to fill it in its constructor.
  std::vector<std::string> extra_args_;  // more server options
  // Members are destroyed in reverse order: the client goes before the server process, and both go
  // before the directory the server works in.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<WireClient> client_;
  int32_t env_ = 0;
};

TEST_F(RecordsCursors, BtreeThroughItsLife) {
  WireClient::Made made = client_->db_create(env_);
  ASSERT_EQ(made.status, 0);
  int32_t db = made.id;
  // The page size is set between create and open, while the database file does not exist yet.
  EXPECT_EQ(client_->set_pagesize(db, 4096), 0);
  WireClient::Opened opened = client_->db_open(db, "accounts.db", "", KDB_BTREE);
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(opened.type, KDB_BTREE);

  // Each value is its key plus an exclamation mark, so a later read shows which record came back,
  // even after the file was closed or renamed.
  for (const char* k : {"alice", "bob", "carol", "dave"}) ASSERT_EQ(client_->db_put(db, 0, k, std::string(k) + "!").status, 0);
  Record r = client_->db_get(db, 0, "bob");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.key, "bob");
  EXPECT_EQ(r.data, "bob!");
  EXPECT_EQ(client_->db_put(db, 0, "bob", "again", KDB_NOOVERWRITE).status, KDB_KEYEXIST);
  EXPECT_EQ(client_->db_del(db, 0, "bob"), 0);
  // A miss has to come back with empty key and data, not with bytes left from the successful read
  // of the same key above.
  r = client_->db_get(db, 0, "bob");
  EXPECT_EQ(r.status, KDB_NOTFOUND);
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(client_->db_del(db, 0, "bob"), KDB_NOTFOUND);

  // The three numbers are the shares of keys below, at and above the given one, so together they
  // make one whole. The tolerance allows for rounding in the floating-point sum.
  WireClient::Range range = client_->db_key_range(db, "carol");
  ASSERT_EQ(range.status, 0);
  EXPECT_NEAR(range.less + range.equal + range.greater, 1.0, 1e-9);

  WireClient::Stats stats = client_->db_stat(db);
  ASSERT_EQ(stats.status, 0);
  ASSERT_EQ(stats.values.size(), 20u);
  for (const std::string& v : stats.values) EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(client_->db_swapped(db), 0);
  EXPECT_EQ(client_->db_sync(db), 0);

  // A cursor's id ends with its database.
  WireClient::Made cursor = client_->db_cursor(db);
  ASSERT_EQ(cursor.status, 0);
  ASSERT_EQ(client_->db_close(db), 0);
  EXPECT_EQ(client_->db_get(db, 0, "alice").status, ERR_UNKNOWN_ID);
  EXPECT_EQ(client_->dbc_get(cursor.id, KDB_FIRST).status, ERR_UNKNOWN_ID);
  // The first close used up the id, so a second close is answered as an unknown id like the other
  // calls on it.
  EXPECT_EQ(client_->db_close(db), ERR_UNKNOWN_ID);

  // What was written is there for the next handle; rename and remove end
  // their handles too.
  db = client_->open_db(env_, "accounts.db", KDB_UNKNOWN);
  r = client_->db_get(db, 0, "carol");
  EXPECT_EQ(r.data, "carol!");
  ASSERT_EQ(client_->db_close(db), 0);
  made = client_->db_create(env_);
  // The handle is created but not opened: rename works on the file name and uses the handle up, as
  // the sync after it shows.
  EXPECT_EQ(client_->db_rename(made.id, "accounts.db", "ledger.db"), 0);
  EXPECT_EQ(client_->db_sync(made.id), ERR_UNKNOWN_ID);
  made = client_->db_create(env_);
  // Flags of 0 replace the default KDB_CREATE. With the default, opening the old name could make a
  // new file and hide a rename that left the old one behind.
  EXPECT_NE(client_->db_open(made.id, "accounts.db", "", KDB_UNKNOWN, 0).status, 0);
  // Unlike rename and remove, a failed open leaves the handle's id alive, so it still has to be
  // closed.
  ASSERT_EQ(client_->db_close(made.id), 0);
  // open_db passes KDB_CREATE, so a successful open alone would not prove that the rename worked.
  // Reading dave's record from the new name does.
  db = client_->open_db(env_, "ledger.db", KDB_BTREE);
  EXPECT_EQ(client_->db_get(db, 0, "dave").data, "dave!");
  ASSERT_EQ(client_->db_close(db), 0);
  made = client_->db_create(env_);
  EXPECT_EQ(client_->db_remove(made.id, "ledger.db"), 0);
  EXPECT_EQ(client_->db_sync(made.id), ERR_UNKNOWN_ID);
  made = client_->db_create(env_);
  EXPECT_NE(client_->db_open(made.id, "ledger.db", "", KDB_UNKNOWN, 0).status, 0);
}

TEST_F(RecordsCursors, RecnoAppendsAndInsertsReturnRecordNumbers) {
  // With KDB_RENUMBER an insert shifts the numbers of the records behind it, which the cursor
  // steps further down depend on.
  int32_t db = client_->open_db(env_, "lines.db", KDB_RECNO, KDB_RENUMBER);
  WireClient::Stats stats = client_->db_stat(db);
  ASSERT_EQ(stats.status, 0);
  EXPECT_EQ(stats.values.size(), 20u);
  for (uint32_t n = 1; n <= 3; ++n) {
    // An append sends an empty key, and the server picks the next record number and answers it as
    // the key: 1, 2, 3 in this loop.
    Record r = client_->db_put(db, 0, "", "line " + std::to_string(n), KDB_APPEND);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.key, recno_bytes(n));
  }
  // A plain put answers no key.
  Record r = client_->db_put(db, 0, recno_bytes(2), "line two");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(client_->db_get(db, 0, recno_bytes(2)).data, "line two");

  WireClient::Made cursor = client_->db_cursor(db);
  ASSERT_EQ(cursor.status, 0);
  r = client_->dbc_get(cursor.id, KDB_SET, recno_bytes(1));
  ASSERT_EQ(r.status, 0);
  r = client_->dbc_put(cursor.id, "", "after one", KDB_AFTER);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.key, recno_bytes(2));
  r = client_->dbc_put(cursor.id, "", "before two", KDB_BEFORE);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.key, recno_bytes(2));
  r = client_->dbc_put(cursor.id, "", "replaced", KDB_CURRENT);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.key, "") << "only inserts answer a key";
  std::vector<std::string> lines;
  // The loop stops at any status other than 0, so an error midway shows up as a list that is too
  // short.
  for (r = client_->dbc_get(cursor.id, KDB_FIRST); r.status == 0; r = client_->dbc_get(cursor.id, KDB_NEXT))
    lines.push_back(r.data);
  EXPECT_EQ(lines, (std::vector<std::string>{"line 1", "replaced", "after one", "line two", "line 3"}));
  EXPECT_EQ(client_->dbc_close(cursor.id), 0);
  EXPECT_EQ(client_->dbc_close(cursor.id), ERR_UNKNOWN_ID);

  // Closed and opened again as any type, it is a recno database with the
  // same records; removed, it is gone, and so are the removing handle's ids.
  WireClient::Made second = client_->db_cursor(db);
  ASSERT_EQ(client_->db_close(db), 0);
  EXPECT_EQ(client_->dbc_get(second.id, KDB_FIRST).status, ERR_UNKNOWN_ID);
  WireClient::Made again = client_->db_create(env_);
  // KDB_UNKNOWN and flags of 0 make the stored file decide. The type and KDB_RENUMBER in the reply
  // must come from it, since this handle was told neither.
  WireClient::Opened opened = client_->db_open(again.id, "lines.db", "", KDB_UNKNOWN, 0);
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(opened.type, KDB_RECNO);
  EXPECT_EQ(opened.db_flags, KDB_RENUMBER);
  // Three appends and two inserts make five records, so what was appended as number 3 is now
  // number 5.
  EXPECT_EQ(client_->db_get(again.id, 0, recno_bytes(5)).data, "line 3");
  ASSERT_EQ(client_->db_close(again.id), 0);
  WireClient::Made remover = client_->db_create(env_);
  EXPECT_EQ(client_->db_remove(remover.id, "lines.db"), 0);
  EXPECT_EQ(client_->db_stat(remover.id).status, ERR_UNKNOWN_ID);
  again = client_->db_create(env_);
  EXPECT_NE(client_->db_open(again.id, "lines.db", "", KDB_UNKNOWN, 0).status, 0);
}

// db_stat answers as many counters as the type's block has, each as the
// four bytes of the server's own counter (its native order, not the wire's):
// the first is the block's magic number, the fourth its count of keys.
TEST_F(RecordsCursors, StatisticsByTypeInTheServersByteOrder) {
  struct Case {
    int type;
    const char* file;
    size_t count;
    uint32_t magic;
  };
  // Recno expects the same count and magic number as btree, because its records are kept in a
  // btree.
  const Case cases[] = {{KDB_BTREE, "b.db", 20, 0x053162},
                        {KDB_HASH, "h.db", 17, 0x061561},
                        {KDB_RECNO, "r.db", 20, 0x053162},
                        {KDB_QUEUE, "q.db", 13, 0x042253}};
  // Copies the integer's memory as it lies, so the expected bytes follow this machine's order.
  // That matches the server's because the fixture runs the server on the same machine.
  auto native = [](uint32_t v) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &v, 4);
    return bytes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WireClient::Made db = client_->db_create(env_);
    ASSERT_EQ(db.status, 0);
    // Queue records have a fixed length, which must be known before the open. The values put below
    // are three bytes long and fit into the 8 set here.
    if (c.type == KDB_QUEUE) {
      ASSERT_EQ(client_->set_re_len(db.id, 8), 0);
    }
    ASSERT_EQ(client_->db_open(db.id, c.file, "", c.type).status, 0);
    // Recno and queue keys are record numbers, so those types append with an empty key, while
    // btree and hash use the word itself as the key.
    bool numbered = c.type == KDB_RECNO || c.type == KDB_QUEUE;
    for (const char* k : {"one", "two"}) {
      ASSERT_EQ(client_->db_put(db.id, 0, numbered ? "" : k, k, numbered ? KDB_APPEND : 0).status, 0);
    }
    WireClient::Stats stats = client_->db_stat(db.id);
    ASSERT_EQ(stats.status, 0);
    ASSERT_EQ(stats.values.size(), c.count);
    for (const std::string& v : stats.values) EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(stats.values[0], native(c.magic));
    EXPECT_EQ(stats.values[3], native(2));
    // Spells the bytes out once without the native helper, so a mistake shared by the helper and
    // the server would still show. The explicit length of 4 is needed because the literal holds
    // zero bytes, which would otherwise end the string after the first byte.
    if constexpr (std::endian::native == std::endian::little) {
      EXPECT_EQ(stats.values[3], std::string("\x02\x00\x00\x00", 4));
    }
  }
}

TEST_F(RecordsCursors, RecordsInsideANestedTransaction) {
  int32_t db = client_->open_db(env_, "orders.db", KDB_BTREE);
  WireClient::Made parent = client_->txn_begin(env_);
  ASSERT_EQ(parent.status, 0);
  WireClient::Made child = client_->txn_begin(env_, parent.id);
  ASSERT_EQ(child.status, 0);
  ASSERT_EQ(client_->db_put(db, child.id, "o1", "first").status, 0);
  EXPECT_EQ(client_->db_get(db, child.id, "o1").data, "first");
  // Transaction id 0 reads outside any transaction. The read must answer that the key is missing,
  // neither showing the child's write nor waiting for the child to end.
  EXPECT_EQ(client_->db_get(db, 0, "o1").status, KDB_NOTFOUND) << "not committed yet";
  ASSERT_EQ(client_->txn_commit(child.id), 0);
  // Committing the child hands its write to the parent. Readers outside see it once the parent
  // commits as well, which is checked further down.
  EXPECT_EQ(client_->db_get(db, parent.id, "o1").data, "first");

  // A cursor in the transaction sees its writes and outlives its commit.
  WireClient::Made cursor = client_->db_cursor(db, parent.id);
  ASSERT_EQ(cursor.status, 0);
  EXPECT_EQ(client_->dbc_get(cursor.id, KDB_FIRST).key, "o1");
  ASSERT_EQ(client_->txn_commit(parent.id), 0);
  EXPECT_EQ(client_->db_get(db, 0, "o1").data, "first");
  EXPECT_EQ(client_->db_get(db, parent.id, "o1").status, ERR_UNKNOWN_ID);
  // The step itself may fail now that the transaction is over, so any status passes except the one
  // that says the id is gone. The close below then has to succeed.
  EXPECT_NE(client_->dbc_get(cursor.id, KDB_NEXT).status, ERR_UNKNOWN_ID) << "the cursor's id lives on";
  EXPECT_EQ(client_->dbc_close(cursor.id), 0);

  WireClient::Made aborted = client_->txn_begin(env_);
  ASSERT_EQ(client_->db_put(db, aborted.id, "o2", "second").status, 0);
  ASSERT_EQ(client_->txn_abort(aborted.id), 0);
  EXPECT_EQ(client_->db_get(db, 0, "o2").status, KDB_NOTFOUND);
}

TEST_F(RecordsCursors, CursorWalksDuplicates) {
  int32_t db = client_->open_db(env_, "tags.db", KDB_BTREE, KDB_DUPSORT);
  // Listed in key order and, within a key, in data order. KDB_DUPSORT keeps duplicates sorted that
  // way, so the cursor walk can be compared with this list directly.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"a", "1"}, {"a", "2"}, {"a", "3"}, {"b", "1"}, {"c", "1"}, {"c", "2"}};
  for (auto& [k, d] : records) ASSERT_EQ(client_->db_put(db, 0, k, d).status, 0);

  WireClient::Made cursor = client_->db_cursor(db);
  ASSERT_EQ(cursor.status, 0);
  std::vector<std::pair<std::string, std::string>> walked;
  for (Record r = client_->dbc_get(cursor.id, KDB_FIRST); r.status == 0; r = client_->dbc_get(cursor.id, KDB_NEXT))
    walked.emplace_back(r.key, r.data);
  EXPECT_EQ(walked, records);

  // KDB_SET lands on the first duplicate, a/1. The count covers the whole set of three whatever
  // the position, and KDB_NEXT_DUP then moves to a/2.
  Record r = client_->dbc_get(cursor.id, KDB_SET, "a");
  ASSERT_EQ(r.status, 0);
  WireClient::Count count = client_->dbc_count(cursor.id);
  ASSERT_EQ(count.status, 0);
  EXPECT_EQ(count.count, 3u);
  EXPECT_EQ(client_->dbc_get(cursor.id, KDB_NEXT_DUP).data, "2");
  WireClient::Made copy = client_->dbc_dup(cursor.id);
  ASSERT_EQ(copy.status, 0);
  EXPECT_EQ(client_->dbc_get(copy.id, KDB_CURRENT).data, "2") << "the copy starts where the original stands";
  // Deletes a/2 through the original while the copy stands on the same record. The copy must cope
  // both with its record being deleted and with the original being closed.
  EXPECT_EQ(client_->dbc_del(cursor.id), 0);
  EXPECT_EQ(client_->dbc_close(cursor.id), 0);
  // From the deleted a/2, KDB_NEXT_NODUP has to skip a/3 as well and stop at the next key.
  EXPECT_EQ(client_->dbc_get(copy.id, KDB_NEXT_NODUP).key, "b") << "the copy outlives the original";
  r = client_->dbc_get(copy.id, KDB_GET_BOTH, "a", "3");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, "3");
  // Of a/1, a/2 and a/3 the second was deleted, so two are left.
  EXPECT_EQ(client_->dbc_count(copy.id).count, 2u);
  EXPECT_EQ(client_->dbc_close(copy.id), 0);
}

// The primary maps a fruit to its color and size, and each secondary maps one property to fruit
// names as sorted duplicates. The join yields primary records whose name appears under both chosen
// properties.
TEST_F(RecordsCursors, JoinOfTwoSecondaries) {
  int32_t primary = client_->open_db(env_, "fruit.db", KDB_BTREE);
  int32_t by_color = client_->open_db(env_, "color.db", KDB_BTREE, KDB_DUPSORT);
  int32_t by_size = client_->open_db(env_, "size.db", KDB_BTREE, KDB_DUPSORT);
  struct Fruit {
    const char *name, *color, *size;
  };
  // Red covers apple, cherry and plum, and small covers apple, lime and plum. The two share apple
  // and plum, while cherry and lime each match one side and must be left out.
  const Fruit fruit[] = {{"apple", "red", "small"},
                         {"cherry", "red", "tiny"},
                         {"plum", "red", "small"},
                         {"lime", "green", "small"},
                         {"melon", "green", "large"}};
  for (const Fruit& f : fruit) {
    ASSERT_EQ(client_->db_put(primary, 0, f.name, std::string(f.color) + "/" + f.size).status, 0);
    ASSERT_EQ(client_->db_put(by_color, 0, f.color, f.name).status, 0);
    ASSERT_EQ(client_->db_put(by_size, 0, f.size, f.name).status, 0);
  }
  WireClient::Made red = client_->db_cursor(by_color);
  WireClient::Made small = client_->db_cursor(by_size);
  // A join reads the duplicate set its cursors stand on, so each one must be placed on its key
  // before the join is made.
  ASSERT_EQ(client_->dbc_get(red.id, KDB_SET, "red").status, 0);
  ASSERT_EQ(client_->dbc_get(small.id, KDB_SET, "small").status, 0);

  WireClient::Made join = client_->db_join(primary, {red.id, small.id});
  ASSERT_EQ(join.status, 0);
  std::vector<std::string> found;
  for (Record r = client_->dbc_get(join.id, 0); r.status == 0; r = client_->dbc_get(join.id, 0)) {
    EXPECT_EQ(r.data.substr(0, 4), "red/") << r.key;
    found.push_back(r.key);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"apple", "plum"}));

  // Refused lists: an id of nothing, an empty list, a list that a zero id
  // ends before its first cursor, a cursor whose transaction has ended.
  EXPECT_EQ(client_->db_join(primary, {red.id, small.id + 999}).status, ERR_UNKNOWN_ID);
  EXPECT_EQ(client_->db_join(primary, {}).status, EINVAL);
  // Had the server skipped the zero and read on, the two good cursors behind it would have made a
  // valid join.
  EXPECT_EQ(client_->db_join(primary, {0, red.id, small.id}).status, EINVAL);
  WireClient::Made txn = client_->txn_begin(env_);
  WireClient::Made in_txn = client_->db_cursor(by_color, txn.id);
  // The cursor is placed correctly and, as the close below shows, its id outlives the commit. The
  // refusal can thus come from the ended transaction alone.
  ASSERT_EQ(client_->dbc_get(in_txn.id, KDB_SET, "red").status, 0);
  ASSERT_EQ(client_->txn_commit(txn.id), 0);
  EXPECT_EQ(client_->db_join(primary, {in_txn.id, small.id}).status, EINVAL);
  EXPECT_EQ(client_->dbc_close(in_txn.id), 0);
  // A zero id ends the list: what follows it is not joined.
  WireClient::Made red_only = client_->db_join(primary, {red.id, 0, small.id + 999});
  ASSERT_EQ(red_only.status, 0);
  found.clear();
  for (Record r = client_->dbc_get(red_only.id, 0); r.status == 0; r = client_->dbc_get(red_only.id, 0))
    found.push_back(r.key);
  EXPECT_EQ(found, (std::vector<std::string>{"apple", "cherry", "plum"}));

  // Once a listed cursor has ended, the join cursor answers EINVAL and
  // never reaches it.
  ASSERT_EQ(client_->dbc_close(small.id), 0);
  EXPECT_EQ(client_->dbc_get(join.id, 0).status, EINVAL);
  // The join cursor is a handle of its own: it stops giving records when a listed cursor ends, but
  // its id stays valid until it is closed.
  EXPECT_EQ(client_->dbc_close(join.id), 0);
  // The same when the listed cursor ended with its database.
  ASSERT_EQ(client_->db_close(by_color), 0);
  // Closing the database already ended this cursor, so there is nothing left to close under its
  // id.
  EXPECT_EQ(client_->dbc_close(red.id), ERR_UNKNOWN_ID);
  EXPECT_EQ(client_->dbc_get(red_only.id, 0).status, EINVAL);
  EXPECT_EQ(client_->dbc_close(red_only.id), 0);
}

TEST_F(RecordsCursors, LargeRecordsTravelWhole) {
  int32_t db = client_->open_db(env_, "blobs.db", KDB_BTREE);
  std::string big(1 << 20, '\0');
  // Keeps the low byte of each product, giving 7, 138, 13 and so on. As 131 is odd, the values run
  // through all 256 bytes before they repeat, so the data includes zero bytes that would cut short
  // anything handled as a C string.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  ASSERT_EQ(client_->db_put(db, 0, "blob", big).status, 0);
  Record r = client_->db_get(db, 0, "blob");
  ASSERT_EQ(r.status, 0);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 1 MiB strings, so the message
  // gives the size instead.
  EXPECT_TRUE(r.data == big) << "1 MiB value came back altered, size " << r.data.size();
  WireClient::Made cursor = client_->db_cursor(db);
  // Reads the same value through the cursor procedure, which has its own reply type and decoder.
  r = client_->dbc_get(cursor.id, KDB_FIRST);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.data == big);
}

// A server whose default timeout is one second; the environment asks for
// the default.
class IdleCursor : public RecordsCursors {
 protected:
  // The constructor runs before SetUp, which is where the options are passed to the server.
  IdleCursor() { extra_args_ = {"-t", "1"}; }
};

// A cursor nobody uses for longer than the timeout is closed by the sweep
// after some later request, whether db_cursor or dbc_dup made it; a cursor
// in use and the database stay.
TEST_F(IdleCursor, IsClosedByTheSweep) {
  int32_t db = client_->open_db(env_, "idle.db", KDB_BTREE);
  ASSERT_EQ(client_->db_put(db, 0, "k", "v").status, 0);
  WireClient::Made cursor = client_->db_cursor(db);
  ASSERT_EQ(cursor.status, 0);
  // Flags of 0 ask for a copy without a position, as the original has not been placed on a record
  // yet.
  WireClient::Made copy = client_->dbc_dup(cursor.id, 0);
  ASSERT_EQ(copy.status, 0);
  WireClient::Made busy = client_->db_cursor(db);
  ASSERT_EQ(busy.status, 0);
  // Six rounds of 500 ms make about three seconds, well past the one-second timeout for the two
  // idle cursors. The busy cursor is used twice a second and stays below it. These requests also
  // give the sweep its occasion to run.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(client_->dbc_get(busy.id, KDB_FIRST).status, 0) << "a cursor in use lives on";
  }
  // The newline at the end of the pattern keeps a short id from matching the start of a longer
  // one, such as 1 in 12.
  EXPECT_TRUE(server_->wait_for_out("Timing out cursor " + std::to_string(cursor.id) + "\n"));
  EXPECT_TRUE(server_->wait_for_out("Timing out cursor " + std::to_string(copy.id) + "\n"));
  for (int32_t gone : {cursor.id, copy.id}) {
    EXPECT_EQ(client_->dbc_get(gone, KDB_FIRST).status, ERR_UNKNOWN_ID);
    EXPECT_EQ(client_->dbc_close(gone), ERR_UNKNOWN_ID);
  }
  // The database handle was not named in a request during the wait either, yet it must still
  // answer.
  EXPECT_EQ(client_->db_get(db, 0, "k").data, "v");
  EXPECT_EQ(client_->dbc_close(busy.id), 0);
}

}  // namespace
}  // namespace kestrune::test
