// A server outside a replica set, as a replica set's client meets it: it
// answers replica_status with replicated false; remote_env_create with
// hosts passes over members that cannot be reached and makes the
// environment on it (it serves everything itself); a list of which no
// member can be reached answers KDB_CLIENT_NO_LEADER once the call timeout
// has passed; a commit whose connection times out in flight answers
// KDB_CLIENT_OUTCOME_UNKNOWN with hosts and KDB_CLIENT_TIMEDOUT without;
// and kestrune_db replica-status says the server is in no replica set.
#include <signal.h>

#include <kestrune/client.h>
#include <kestrune/replica_status.h>
#include <kestrune/store.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "server_process.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

// Names under .invalid never resolve, and the test host has no network but
// loopback: nothing leaves it.
constexpr const char* kUnresolvable = "a-name-that-does-not-resolve.invalid";

Datum bytes_of(const char* text) {
  Datum d{};
  d.data = const_cast<char*>(text);
  d.size = static_cast<uint32_t>(std::strlen(text));
  return d;
}

class ReplicaStatusTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-h", dir_.sub("alpha", true)});
    ASSERT_TRUE(server_->wait_ready()) << server_->err();
  }

  // An environment opened on home alpha with a database t.db in it, made
  // as options say; null (after a test failure) when any step fails.
  struct Opened {
    Environment* env = nullptr;
    Database* db = nullptr;
  };
  Opened open_database(const RemoteOptions& options) {
    Opened o;
    int rc = remote_env_create(&o.env, options);
    EXPECT_EQ(rc, 0) << client_strerror(rc);
    if (rc != 0) return Opened{};
    rc = o.env->open("alpha", KDB_CREATE | KDB_INIT_TXN, 0);
    if (rc == 0) rc = o.env->create_database(&o.db, 0);
    if (rc == 0) rc = o.db->open("t.db", nullptr, KDB_BTREE, KDB_CREATE | KDB_AUTO_COMMIT, 0);
    EXPECT_EQ(rc, 0) << client_strerror(rc);
    if (rc != 0) {
      o.env->close(0);
      return Opened{};
    }
    return o;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ReplicaStatusTest, AServerOutsideAReplicaSetSaysSo) {
  ReplicaStatusReport report;
  report.role = "left over";
  report.members.resize(2);
  const int rc = replica_status_get(RemoteOptions{}, &report);
  ASSERT_EQ(rc, 0) << client_strerror(rc);
  EXPECT_FALSE(report.replicated);
  EXPECT_EQ(report.member_id, 0u);
  EXPECT_EQ(report.role, "") << "the whole report is replaced";
  EXPECT_EQ(report.leader_id, 0u);
  EXPECT_EQ(report.leader_host, "");
  EXPECT_EQ(report.members_total, 0u);
  EXPECT_TRUE(report.members.empty());

  EXPECT_EQ(replica_status_get(RemoteOptions{}, nullptr), EINVAL);
}

TEST_F(ReplicaStatusTest, HostsPassOverUnreachableMembersToTheOneServer) {
  RemoteOptions options;
  const std::string hosts = std::string(kUnresolvable) + ", 127.0.0.1";
  options.hosts = hosts.c_str();
  options.host = "not-used.invalid";  // hosts replaces host
  Opened o = open_database(options);
  ASSERT_NE(o.db, nullptr);
  // It serves everything: a transaction's commit and a single put.
  Transaction* txn = nullptr;
  ASSERT_EQ(o.env->begin_transaction(nullptr, &txn, 0), 0);
  Datum key = bytes_of("k"), data = bytes_of("v");
  ASSERT_EQ(o.db->put(txn, &key, &data, 0), 0);
  ASSERT_EQ(txn->commit(0), 0);
  Datum other = bytes_of("k2");
  ASSERT_EQ(o.db->put(nullptr, &other, &data, 0), 0);
  Datum got{};
  ASSERT_EQ(o.db->get(nullptr, &key, &got, 0), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(got.data), got.size), "v");
  EXPECT_EQ(o.env->close(0), 0);
}

TEST_F(ReplicaStatusTest, HostsOfWhichNoneAnswersHaveNoLeader) {
  RemoteOptions options;
  const std::string hosts = std::string("no-such-member-1.invalid,") + kUnresolvable;
  options.hosts = hosts.c_str();
  options.call_timeout_ms = 1500;
  Environment* env = reinterpret_cast<Environment*>(&options);
  EXPECT_EQ(remote_env_create(&env, options), KDB_CLIENT_NO_LEADER);
  EXPECT_EQ(env, nullptr);
  EXPECT_EQ(last_noserver_reason(), NoServerReason::kUnknownHost) << "why the last member could not be reached";
}

TEST_F(ReplicaStatusTest, HostsWithoutANameWithASocketOrWithBadTlsFilesAreRefused) {
  const std::string socket = dir_.sub("socket");
  struct {
    const char* label;
    const char* hosts;
    const char* socket_path;
    const char* certificate;
  } const cases[] = {
      {"empty", "", nullptr, nullptr},
      {"only commas and spaces", " , ,\t", nullptr, nullptr},
      {"with a Unix socket", "127.0.0.1", socket.c_str(), nullptr},
      // Every member would refuse it alike: answered at once, not after
      // the call timeout.
      {"a certificate without its key", "127.0.0.1", nullptr, "client.pem"},
  };
  for (const auto& c : cases) {
    RemoteOptions options;
    options.hosts = c.hosts;
    options.socket_path = c.socket_path;
    options.tls_certificate = c.certificate;
    Environment* env = nullptr;
    EXPECT_EQ(remote_env_create(&env, options), EINVAL) << c.label;
    EXPECT_EQ(env, nullptr) << c.label;
  }
}

// The server stopped while a commit is on its way: the client's wait runs
// out with the request sent, and whether it took effect is unknown. Only an
// environment made with hosts (a replica set's) says so; made with host,
// the code stays as it always was.
TEST_F(ReplicaStatusTest, ACommitCutOffInFlightHasAnUnknownOutcomeOnlyWithHosts) {
  enum class Write { kCommit, kPut, kDel, kPutInTransaction };
  struct {
    const char* label;
    bool hosts;
    Write write;
    int expected;
  } const cases[] = {
      {"commit, hosts", true, Write::kCommit, KDB_CLIENT_OUTCOME_UNKNOWN},
      {"put without a transaction, hosts", true, Write::kPut, KDB_CLIENT_OUTCOME_UNKNOWN},
      {"del without a transaction, hosts", true, Write::kDel, KDB_CLIENT_OUTCOME_UNKNOWN},
      {"put in a transaction, hosts: nothing committed", true, Write::kPutInTransaction, KDB_CLIENT_TIMEDOUT},
      {"commit, host", false, Write::kCommit, KDB_CLIENT_TIMEDOUT},
      {"put without a transaction, host", false, Write::kPut, KDB_CLIENT_TIMEDOUT},
  };
  for (const auto& c : cases) {
    RemoteOptions options;
    if (c.hosts) options.hosts = "127.0.0.1";
    Opened o = open_database(options);
    ASSERT_NE(o.db, nullptr) << c.label;
    Transaction* txn = nullptr;
    // A key of its own: the transaction a case leaves on the server holds
    // its key until the server's timeout ends it.
    Datum key = bytes_of(c.label), data = bytes_of("v");
    if (c.write != Write::kPut && c.write != Write::kDel) {
      ASSERT_EQ(o.env->begin_transaction(nullptr, &txn, 0), 0) << c.label;
      if (c.write == Write::kCommit) {
        ASSERT_EQ(o.db->put(txn, &key, &data, 0), 0) << c.label;
      }
    }
    ASSERT_EQ(remote_env_set_timeout(o.env, 300), 0);
    ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
    int rc = 0;
    switch (c.write) {
      case Write::kCommit: rc = txn->commit(0); break;
      case Write::kPut: rc = o.db->put(nullptr, &key, &data, 0); break;
      case Write::kDel: rc = o.db->del(nullptr, &key, 0); break;
      case Write::kPutInTransaction: rc = o.db->put(txn, &key, &data, 0); break;
    }
    ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
    EXPECT_EQ(rc, c.expected) << c.label << ": " << client_strerror(rc);
    // The connection is closed now: a later commit was never sent, and
    // says the connection is lost.
    if (c.write == Write::kPutInTransaction) {
      EXPECT_EQ(txn->commit(0), KDB_CLIENT_DISCONNECTED) << c.label;
    }
    o.env->close(0);
  }
}

TEST_F(ReplicaStatusTest, ToolSaysTheServerIsInNoReplicaSet) {
  const ProgramResult one = run_program(KESTRUNE_DB_CLI, {"replica-status"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "localhost: not in a replica set (a single server: it serves every call itself)\n");
  EXPECT_EQ(one.err, "");

  // Each named host in turn; one that cannot be asked is reported and the
  // others are still asked.
  const ProgramResult named = run_program(KESTRUNE_DB_CLI, {"replica-status", kUnresolvable, "127.0.0.1"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, "127.0.0.1: not in a replica set (a single server: it serves every call itself)\n");
  EXPECT_EQ(named.err, std::string("kestrune_db: replica-status: cannot read the replica set's status of '") +
                           kUnresolvable + "': KDB_CLIENT_NOSERVER: the host is unknown (its name does not resolve)\n");
}

}  // namespace
}  // namespace kestrune::test
