// A leader's commits carried to a follower as log entries: encoded from the
// write sets, decoded and applied, the follower holds the same records;
// an entry applied again, a no-op, and bytes that are not an entry.
#include "server/replica_entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "replication/log_entry/log_entry.h"

namespace kestrune {
namespace {

// Checks that write sets taken from one environment's transactions leave a second environment with
// equal records. commit_on writes to the leader and returns the write set, encode_replica_entry
// packs a list of them with a home number, and apply_replica_entry plays the bytes into the
// follower at a log index. Each Home is a real environment in its own temporary directory with one
// database, which records() reads whole for comparison. The follower remembers the index it has
// applied, so the steps of the test build on each other and their order matters.
class Home {
 public:
  Home() {
    char dir[] = "/tmp/replica-entries-XXXXXX";
    // mkdtemp writes the final name into the array it is given, so dir must be writable, and path_
    // keeps a copy after dir is gone.
    path_ = ::mkdtemp(dir);
    EXPECT_EQ(db_env_create(&env, 0), 0);
    env->set_errfile(nullptr);
    EXPECT_EQ(env->open(path_.c_str(), KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC, 0), 0);
    EXPECT_EQ(db_create(&db, env, 0), 0);
    EXPECT_EQ(db->open("r.db", nullptr, KDB_BTREE, KDB_CREATE, 0), 0);
  }
  ~Home() {
    // The database goes before the environment it was opened in, and the files go last, once
    // nothing has them open.
    db->close(0);
    env->close(0);
    std::string rm = "rm -rf " + path_;
    (void)::system(rm.c_str());
  }
  std::map<std::string, std::string> records() {
    std::map<std::string, std::string> out;
    Cursor* c = nullptr;
    EXPECT_EQ(db->cursor(nullptr, &c, 0), 0);
    Datum k{}, d{};
    while (c->get(&k, &d, KDB_NEXT) == 0) {
      // Copied by size, so a key with a zero byte inside stays whole and the map does not depend
      // on the cursor's memory.
      out[std::string(static_cast<char*>(k.data), k.size)] = std::string(static_cast<char*>(d.data), d.size);
    }
    c->close();
    return out;
  }
  Environment* env = nullptr;
  Database* db = nullptr;

 private:
  std::string path_;
};

// The Datum borrows the bytes of s, so s must outlive each call that uses it.
Datum in(const std::string& s) {
  Datum d{};
  d.data = const_cast<char*>(s.data());
  d.size = static_cast<uint32_t>(s.size());
  return d;
}

// Runs writes in a transaction of the leader's and gives its commit.
ReplicaCommit commit_on(Home& leader, uint32_t txn_id, const std::map<std::string, std::string>& puts,
                        const std::string& deleted) {
  ReplicaCommit c;
  c.term = 3;
  c.txn_id = txn_id;
  Transaction* t = nullptr;
  EXPECT_EQ(txn_begin(leader.env, nullptr, &t, 0), 0);
  for (const auto& [k, v] : puts) {
    Datum key = in(k), data = in(v);
    EXPECT_EQ(leader.db->put(t, &key, &data, 0), 0);
  }
  if (!deleted.empty()) {
    Datum key = in(deleted);
    EXPECT_EQ(leader.db->del(t, &key, 0), 0);
  }
  // The write set has to be read before the commit, which ends the transaction and its handle.
  EXPECT_EQ(kdb_txn_write_set(t, &c.writes), 0);
  EXPECT_EQ(txn_commit(t, 0), 0);
  return c;
}

TEST(ReplicaEntries, AFollowerAppliesTheLeadersTurnOnceAndRefusesWhatIsNoEntry) {
  Home leader, follower;
  std::vector<ReplicaCommit> turn;
  turn.push_back(commit_on(leader, 7, {{"a", "1"}, {"b", std::string(5000, 'b')}, {"c", "3"}}, ""));
  // The second commit overwrites "a" and deletes the "c" that the first one put. Applied in the
  // wrong order, the follower would end with "a" as "1" and "c" still there.
  turn.push_back(commit_on(leader, 8, {{std::string("k\0z", 3), "zero"}, {"a", "again"}}, "c"));
  std::string entry;
  ASSERT_EQ(encode_replica_entry(2, turn, &entry), 0);

  uint32_t home = 0;
  ASSERT_EQ(apply_replica_entry(follower.env, 1, entry, &home), 0);
  EXPECT_EQ(home, 2u);
  EXPECT_EQ(follower.records(), leader.records());
  EXPECT_EQ(follower.records().count("c"), 0u);

  // Applied again, at its index or an older one: nothing changes.
  ReplicaCommit later = commit_on(leader, 9, {{"late", "x"}}, "");
  std::string second;
  ASSERT_EQ(encode_replica_entry(2, {later}, &second), 0);
  // Index 1 is already applied, so the call succeeds but "late" does not appear. The same bytes at
  // index 2 take effect: the index decides, not the content.
  ASSERT_EQ(apply_replica_entry(follower.env, 1, second, nullptr), 0);
  EXPECT_EQ(follower.records().count("late"), 0u);
  ASSERT_EQ(apply_replica_entry(follower.env, 2, second, nullptr), 0);
  EXPECT_EQ(follower.records(), leader.records());

  // A no-op moves the applied index only.
  std::string noop;
  // The entry carries no writes, yet applying it at index 3 takes the applied index from 2 to 3.
  replication::LogEntry nothing;
  nothing.kind = replication::LogEntryKind::kNoop;
  ASSERT_EQ(replication::encode_log_entry(nothing, &noop), 0);
  ASSERT_EQ(apply_replica_entry(follower.env, 3, noop, nullptr), 0);
  uint64_t applied = 0;
  ASSERT_EQ(kdb_replica_applied_index(follower.env, &applied), 0);
  EXPECT_EQ(applied, 3u);

  // Damaged or cut short: refused, nothing applied.
  ReplicaCommit refused = commit_on(leader, 10, {{"never", "y"}}, "");
  std::string bytes;
  ASSERT_EQ(encode_replica_entry(2, {refused}, &bytes), 0);
  std::string damaged = bytes;
  // One flipped bit leaves the length intact, so the checksum is what catches it. Ten bytes alone
  // are reported as truncated instead.
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_EQ(apply_replica_entry(follower.env, 4, damaged, nullptr), replication::kLogEntryBadChecksum);
  EXPECT_EQ(apply_replica_entry(follower.env, 4, std::string_view(bytes).substr(0, 10), nullptr),
            replication::kLogEntryTruncated);
  EXPECT_EQ(follower.records().count("never"), 0u);
  // A refused entry must not use up its index: were it to become 4, a good copy sent at 4 would be
  // skipped as already applied.
  ASSERT_EQ(kdb_replica_applied_index(follower.env, &applied), 0);
  EXPECT_EQ(applied, 3u);
}

}  // namespace
}  // namespace kestrune
