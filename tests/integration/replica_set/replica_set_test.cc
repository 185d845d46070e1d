// A replica set of three on test hosts, end to end: the leader serves and
// the others answer that they do not lead; a commit is on the others once
// answered; the leader's SIGKILL leaves a new leader with every answered
// commit; a member that was down catches up, from a snapshot when the log
// no longer reaches back to it; a member that lost its home builds it
// again, and one that lost its log refuses to start the set afresh; and
// members are added and removed.
#include <gtest/gtest.h>
#include <kestrune/client.h>
#include <kestrune/replica_status.h>
#include <kestrune/store.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "test_hosts.h"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

Datum datum(const std::string& text) {
  Datum d{};
  d.data = const_cast<char*>(text.data());
  d.size = static_cast<uint32_t>(text.size());
  return d;
}

class ReplicaSetTest : public ::testing::Test {
 protected:
  static constexpr int kHosts = 4;  // three members, and one to add

  void SetUp() override {
    std::string why;
    if (!TestHosts::available(&why)) GTEST_SKIP() << why;
    hosts_ = TestHosts::make(kHosts, &why);
    ASSERT_NE(hosts_, nullptr) << why;
    for (int i = 0; i < kHosts; ++i) configs_.push_back(write_config(i, i == 3));
    servers_.resize(kHosts);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(start(i)) << "member " << i + 1;
    ASSERT_GE(wait_for_leader(-1), 0);
  }

  // Member i (id i + 1) on host i; the first three start the set, the
  // fourth joins it.
  std::string write_config(int i, bool join) {
    const std::string dir = temp_.sub("member" + std::to_string(i + 1), true);
    (void)temp_.sub("member" + std::to_string(i + 1) + "/home", true);
    const std::string home = temp_.sub("member" + std::to_string(i + 1) + "/home/default", true);
    std::string peers;
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      peers += (peers.empty() ? "" : ", ") + std::string("{ id = ") + std::to_string(j + 1) + ", address = \"" +
               hosts_->address(j) + ":7100\" }";
    }
    const std::string path = dir + "/server.toml";
    std::ofstream(path) << "serve_remote_anonymous = true\nverbose = true\n"
                        << "[[home]]\npath = \"" << home << "\"\n"
                        << "[replication]\nid = " << i + 1 << "\naddress = \"" << hosts_->address(i) << ":7100\"\n"
                        << "data_dir = \"" << dir << "/raft\"\npeers = [ " << peers << " ]\n"
                        << "snapshot_threshold = 64\nsnapshot_trailing = 16\n"
                        << (join ? "join = true\n" : "");
    return path;
  }
  bool start(int i) {
    servers_[i] = hosts_->start_server(i, {"-c", configs_[i]});
    return servers_[i] != nullptr && servers_[i]->wait_ready(20s);
  }
  std::string members() const { return hosts_->address(0) + "," + hosts_->address(1) + "," + hosts_->address(2); }

  ReplicaStatusReport status_of(int i) {
    RemoteOptions remote;
    const std::string host = hosts_->address(i);
    remote.host = host.c_str();
    remote.call_timeout_ms = 1000;
    ReplicaStatusReport report;
    if (replica_status_get(remote, &report) != 0) report.role = "unreachable";
    return report;
  }
  // The member (other than `except`) that leads and serves, within 10 s.
  int wait_for_leader(int except) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < kHosts; ++i) {
        if (i != except && servers_[i] != nullptr && servers_[i]->running() && status_of(i).role == "leader") {
          return i;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Whether member i has applied as far as member of, within limit.
  bool caught_up(int i, int of, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (status_of(i).applied_index < status_of(of).applied_index) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // An environment on the leader, found among `hosts`, and a database.
  struct Client {
    Environment* env = nullptr;
    Database* db = nullptr;
    int status = 0;
    Client(const std::string& hosts, uint32_t timeout_ms = 5000) {
      RemoteOptions options;
      options.hosts = hosts.c_str();
      options.call_timeout_ms = timeout_ms;
      status = remote_env_create(&env, options);
      if (status == 0) status = env->open("default", kEnvFlags, 0);
      if (status == 0) status = db_create(&db, env, 0);
      if (status == 0) status = db->open("set.db", nullptr, KDB_BTREE, KDB_CREATE, 0);
    }
    ~Client() {
      if (env != nullptr) env->close(0);
    }
    int put(const std::string& k, const std::string& v) {
      Datum kd = datum(k), vd = datum(v);
      return db->put(nullptr, &kd, &vd, 0);
    }
    std::string get(const std::string& k) {
      Datum kd = datum(k), vd{};
      const int rc = db->get(nullptr, &kd, &vd, 0);
      return rc == 0 ? std::string(static_cast<char*>(vd.data), vd.size) : "(" + std::to_string(rc) + ")";
    }
  };

  TempDir temp_;
  std::unique_ptr<TestHosts> hosts_;
  std::vector<std::string> configs_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TEST_F(ReplicaSetTest, TheLeaderServesTheOthersRedirectAndFailoverKeepsEveryAnsweredCommit) {
  const int leader = wait_for_leader(-1);
  const int follower = (leader + 1) % 3;
  // A member that does not lead names the leader and serves nothing.
  const ReplicaStatusReport seen = status_of(follower);
  EXPECT_EQ(seen.role, "follower");
  EXPECT_EQ(seen.leader_host, hosts_->address(leader));
  {
    RemoteOptions direct;
    const std::string host = hosts_->address(follower);
    direct.host = host.c_str();
    Environment* env = nullptr;
    EXPECT_EQ(remote_env_create(&env, direct), KDB_SERVER_NOT_LEADER);
    EXPECT_EQ(env, nullptr);
  }

  {
    Client client(members());
    ASSERT_EQ(client.status, 0);
    for (int n = 0; n < 100; ++n) ASSERT_EQ(client.put("k" + std::to_string(n), "v" + std::to_string(n)), 0) << n;
    Transaction* txn = nullptr;
    ASSERT_EQ(txn_begin(client.env, nullptr, &txn, 0), 0);
    const std::string key = "txn", value = "committed";
    Datum k = datum(key), v = datum(value);
    ASSERT_EQ(client.db->put(txn, &k, &v, 0), 0);
    ASSERT_EQ(txn_commit(txn, 0), 0);
    EXPECT_EQ(client.get("k42"), "v42");
  }

  ASSERT_TRUE(TestHosts::kill(servers_[leader]->pid()));
  const int next = wait_for_leader(leader);
  ASSERT_GE(next, 0) << "no new leader";
  Client client(members());
  ASSERT_EQ(client.status, 0);
  for (int n = 0; n < 100; ++n) EXPECT_EQ(client.get("k" + std::to_string(n)), "v" + std::to_string(n)) << n;
  EXPECT_EQ(client.get("txn"), "committed");
  EXPECT_EQ(client.put("after", "failover"), 0);

  // The old leader comes back as a follower with every commit.
  ASSERT_TRUE(servers_[leader]->wait_exit().has_value());
  ASSERT_TRUE(start(leader));
  EXPECT_TRUE(caught_up(leader, next)) << "the old leader caught up";
  EXPECT_EQ(status_of(leader).role, "follower");
}

// Databases created, emptied, renamed and removed on the leader are so on
// the member that leads after it.
TEST_F(ReplicaSetTest, CatalogChangesReachTheNextLeader) {
  const int leader = wait_for_leader(-1);
  auto with_db = [](Environment* env, const char* name, uint32_t flags, const std::function<void(Database*)>& body) {
    Database* db = nullptr;
    ASSERT_EQ(db_create(&db, env, 0), 0);
    ASSERT_EQ(db->open(name, nullptr, KDB_BTREE, flags, 0), 0) << name;
    body(db);
    db->close(0);
  };
  auto put = [](Database* db, const std::string& k, const std::string& v) {
    Datum kd = datum(k), vd = datum(v);
    return db->put(nullptr, &kd, &vd, 0);
  };
  {
    Client client(members());
    ASSERT_EQ(client.status, 0);
    for (const char* name : {"emptied.db", "renamed.db", "removed.db"}) {
      with_db(client.env, name, KDB_CREATE, [&](Database* db) { EXPECT_EQ(put(db, "k", name), 0); });
    }
    with_db(client.env, "emptied.db", KDB_TRUNCATE, [](Database*) {});
    Database* db = nullptr;
    ASSERT_EQ(db_create(&db, client.env, 0), 0);
    ASSERT_EQ(db->rename("renamed.db", nullptr, "new-name.db", 0), 0);
    ASSERT_EQ(db_create(&db, client.env, 0), 0);
    ASSERT_EQ(db->remove("removed.db", nullptr, 0), 0);
  }
  ASSERT_TRUE(TestHosts::kill(servers_[leader]->pid()));
  ASSERT_GE(wait_for_leader(leader), 0);
  Client client(members());
  ASSERT_EQ(client.status, 0);
  auto count = [&](const char* name) {
    Database* db = nullptr;
    EXPECT_EQ(db_create(&db, client.env, 0), 0);
    const int rc = db->open(name, nullptr, KDB_BTREE, 0, 0);
    if (rc != 0) {
      db->close(0);
      return rc == ENOENT ? -1 : -2;
    }
    Cursor* c = nullptr;
    EXPECT_EQ(db->cursor(nullptr, &c, 0), 0);
    Datum k{}, v{};
    int n = 0;
    while (c->get(&k, &v, KDB_NEXT) == 0) ++n;
    c->close();
    db->close(0);
    return n;
  };
  EXPECT_EQ(count("emptied.db"), 0);
  EXPECT_EQ(count("renamed.db"), -1);
  EXPECT_EQ(count("new-name.db"), 1);
  EXPECT_EQ(count("removed.db"), -1);
}

// A member away while the others took snapshots and dropped the log behind
// them is sent a snapshot, and answers as leader with every record once
// the others are gone.
TEST_F(ReplicaSetTest, AMemberThatWasAwayCatchesUpFromASnapshot) {
  const int leader = wait_for_leader(-1);
  const int away = (leader + 1) % 3;
  ASSERT_TRUE(TestHosts::kill(servers_[away]->pid()));
  ASSERT_TRUE(servers_[away]->wait_exit().has_value());
  {
    Client client(members());
    ASSERT_EQ(client.status, 0);
    for (int n = 0; n < 300; ++n) ASSERT_EQ(client.put("k" + std::to_string(n), std::to_string(n)), 0) << n;
  }
  ASSERT_TRUE(start(away));
  ASSERT_TRUE(caught_up(away, leader)) << "it did not catch up";
  EXPECT_NE(servers_[away]->out().find("from a snapshot"), std::string::npos) << servers_[away]->out();
  // Only it and one other left: it leads or follows with the records.
  const int third = 3 - leader - away;
  ASSERT_TRUE(TestHosts::kill(servers_[leader]->pid()));
  ASSERT_GE(wait_for_leader(leader), 0);
  Client client(hosts_->address(away) + "," + hosts_->address(third));
  ASSERT_EQ(client.status, 0);
  for (int n : {0, 150, 299}) EXPECT_EQ(client.get("k" + std::to_string(n)), std::to_string(n)) << n;
}

// A member whose home is lost (its data file gone) while its log is kept
// builds the home again at its restart: from its own snapshot and the log
// after it, then what the leader sends; it then serves every record.
TEST_F(ReplicaSetTest, AMemberWhoseHomeIsLostRebuildsIt) {
  const int leader = wait_for_leader(-1);
  const int lost = (leader + 1) % 3;
  {
    Client client(members());
    ASSERT_EQ(client.status, 0);
    for (int n = 0; n < 200; ++n) ASSERT_EQ(client.put("k" + std::to_string(n), std::to_string(n)), 0) << n;
  }
  ASSERT_TRUE(caught_up(lost, leader));
  ASSERT_TRUE(TestHosts::kill(servers_[lost]->pid()));
  ASSERT_TRUE(servers_[lost]->wait_exit().has_value());
  const std::string home = temp_.path() + "/member" + std::to_string(lost + 1) + "/home/default";
  ASSERT_EQ(std::remove((home + "/data.mdb").c_str()), 0);
  (void)std::remove((home + "/lock.mdb").c_str());
  ASSERT_TRUE(start(lost)) << servers_[lost]->err();
  ASSERT_TRUE(caught_up(lost, leader)) << servers_[lost]->out();
  // With the leader gone, the rebuilt member and the third serve it all.
  ASSERT_TRUE(TestHosts::kill(servers_[leader]->pid()));
  ASSERT_GE(wait_for_leader(leader), 0);
  Client client(hosts_->address(lost) + "," + hosts_->address(3 - leader - lost));
  ASSERT_EQ(client.status, 0);
  for (int n : {0, 99, 199}) EXPECT_EQ(client.get("k" + std::to_string(n)), std::to_string(n)) << n;
}

// A member restarted with its log gone but its home kept would start the
// set afresh, forgetting its votes: it refuses, and says what to do.
TEST_F(ReplicaSetTest, AMemberWhoseLogIsLostDoesNotStartTheSetAgain) {
  const int leader = wait_for_leader(-1);
  const int lost = (leader + 1) % 3;
  {
    Client client(members());
    ASSERT_EQ(client.status, 0);
    ASSERT_EQ(client.put("k", "v"), 0);
  }
  ASSERT_TRUE(caught_up(lost, leader));
  ASSERT_TRUE(TestHosts::kill(servers_[lost]->pid()));
  ASSERT_TRUE(servers_[lost]->wait_exit().has_value());
  const std::string raft = temp_.path() + "/member" + std::to_string(lost + 1) + "/raft";
  ASSERT_EQ(std::system(("rm -rf " + raft + "/*").c_str()), 0);
  servers_[lost] = hosts_->start_server(lost, {"-c", configs_[lost]});
  ASSERT_NE(servers_[lost], nullptr);
  EXPECT_EQ(servers_[lost]->wait_exit(), 1);
  EXPECT_NE(servers_[lost]->err().find("this member's log is lost"), std::string::npos) << servers_[lost]->err();
}

TEST_F(ReplicaSetTest, MembersAreAddedAndRemoved) {
  ASSERT_TRUE(start(3));  // joins: it waits to be added
  const int leader = wait_for_leader(3);
  RemoteOptions remote;
  const std::string host = hosts_->address(leader);
  remote.host = host.c_str();
  const std::string address = hosts_->address(3) + ":7100";
  ASSERT_EQ(replica_change(remote, false, 4, address.c_str()), 0);
  EXPECT_EQ(replica_change(remote, false, 5, "192.0.2.1:1"), EBUSY) << "one change at a time";
  auto voters = [&] {
    int n = 0;
    for (const ReplicaMember& m : status_of(leader).members) n += m.role == "voter";
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (voters() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(voters(), 4);
  EXPECT_EQ(replica_change(remote, false, 4, address.c_str()), EINVAL) << "a member already";

  const int gone = (leader + 1) % 3;
  ASSERT_EQ(replica_change(remote, true, static_cast<uint64_t>(gone) + 1, nullptr), 0);
  while (voters() > 3 && std::chrono::steady_clock::now() < deadline + 10s) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(voters(), 3);
  EXPECT_EQ(replica_change(remote, true, static_cast<uint64_t>(gone) + 1, nullptr), EINVAL) << "not a member";
  // The set of the leader, the third and the new member commits.
  Client client(hosts_->address(leader) + "," + hosts_->address(3));
  ASSERT_EQ(client.status, 0);
  EXPECT_EQ(client.put("with", "four"), 0);
}

}  // namespace
}  // namespace kestrune::test
