// A server as an operator puts it on a network: TLS required with client
// certificates, an access file, and the Unix socket. Each principal is
// served within its rights and refused beyond them; a principal without a
// grant cannot even see the home; and no principal reaches another's
// handles, whichever way either of them came in.
#include <gtest/gtest.h>
#include <kestrune/client.h>
#include <kestrune/rpc_calls.h>
#include <kestrune/server_stats.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "server_process.h"
#include "test_certificates.h"

namespace kestrune::test {
namespace {

// One principal's connection, speaking record by record so that a test can
// name any id, its own or another's.
class Peer {
 public:
  // A failed open does not throw here: the status waits in open_status_ and conn_ may be null. Of
  // the calls below only env() checks for that; the others dereference conn_ at once, so a test
  // has to establish the connection first.
  explicit Peer(const RemoteOptions& options) { conn_ = rpc::Connection::open(options, &open_status_); }
  int open_status() const { return open_status_; }

  // The id of a new environment open on home, or 0 with *status set.
  int32_t env(const char* home, int* status) {
    if (conn_ == nullptr) {
      *status = open_status_;
      return 0;
    }
    rpc::Reply<__env_create_reply> made;
    __env_create_msg create{};
    // Two results share *status: first that of the call itself, then the one the server put in its
    // reply. The || stops after a failed call, so the reply is read only when there is one. The
    // later calls follow the same order.
    if ((*status = rpc::env_create(*conn_, create, made)) != 0 || (*status = made->status) != 0) return 0;
    const int32_t id = made->env_id;
    rpc::Reply<__env_open_reply> opened;
    std::string name = home;
    // The message takes a writable char*, which the const home cannot give; this copy lives until
    // env_open has returned.
    __env_open_msg open{id, name.data(), KDB_CREATE | KDB_INIT_MPOOL | KDB_INIT_TXN, 0};
    if ((*status = rpc::env_open(*conn_, open, opened)) != 0 || (*status = opened->status) != 0) return 0;
    return id;
  }

  // The id of database `file` of env, opened (with flags), or 0.
  int32_t db(int32_t env_id, const char* file, uint32_t flags, int* status) {
    rpc::Reply<__db_create_reply> made;
    __db_create_msg create{0, env_id};
    if ((*status = rpc::db_create(*conn_, create, made)) != 0 || (*status = made->status) != 0) return 0;
    rpc::Reply<__db_open_reply> opened;
    std::string name = file;
    std::string none;
    __db_open_msg open{made->db_id, name.data(), none.data(), KDB_BTREE, flags, 0};
    if ((*status = rpc::db_open(*conn_, open, opened)) != 0 || (*status = opened->status) != 0) return 0;
    // The id handed out is the one db_create gave; the open reply is used for its status alone.
    return made->db_id;
  }

  // key and value are taken by value because the message points into their writable bytes, which
  // must last until the call returns. A txn_id of 0 puts outside any transaction of the caller, so
  // another connection can read the record straight away.
  int put(int32_t db_id, int32_t txn_id, std::string key, std::string value) {
    __db_put_msg msg{};
    msg.db_id = db_id;
    msg.txn_id = txn_id;
    msg.key.key_len = static_cast<u_int>(key.size());
    msg.key.key_val = key.data();
    msg.data.data_len = static_cast<u_int>(value.size());
    msg.data.data_val = value.data();
    rpc::Reply<__db_put_reply> reply;
    const int rc = rpc::db_put(*conn_, msg, reply);
    // A caller gets one number for both kinds of failure, so a refusal such as EACCES compares
    // directly in the test.
    return rc != 0 ? rc : reply->status;
  }

  // The record's status; its value in *value when found.
  int get(int32_t db_id, std::string key, std::string* value) {
    // Zeroing the message leaves its transaction id at 0, so a get never reads from inside a
    // transaction.
    __db_get_msg msg{};
    msg.db_id = db_id;
    msg.key.key_len = static_cast<u_int>(key.size());
    msg.key.key_val = key.data();
    msg.data_flags = KDB_DBT_MALLOC;
    rpc::Reply<__db_get_reply> reply;
    const int rc = rpc::db_get(*conn_, msg, reply);
    if (rc != 0) return rc;
    // Copied by length, so the bytes need no terminator, and copied before reply goes out of
    // scope. On any other status *value keeps what it held before.
    if (reply->status == 0) value->assign(reply->data.data_val, reply->data.data_len);
    return reply->status;
  }

  int32_t txn_begin(int32_t env_id, int* status) {
    __txn_begin_msg msg{env_id, 0, 0};
    rpc::Reply<__txn_begin_reply> reply;
    if ((*status = rpc::txn_begin(*conn_, msg, reply)) != 0 || (*status = reply->status) != 0) return 0;
    return reply->txn_id;
  }

  int txn_abort(int32_t txn_id) {
    __txn_abort_msg msg{txn_id};
    rpc::Reply<__txn_abort_reply> reply;
    const int rc = rpc::txn_abort(*conn_, msg, reply);
    return rc != 0 ? rc : reply->status;
  }

  int env_close(int32_t env_id) {
    __env_close_msg msg{env_id, 0};
    rpc::Reply<__env_close_reply> reply;
    const int rc = rpc::env_close(*conn_, msg, reply);
    return rc != 0 ? rc : reply->status;
  }

 private:
  int open_status_ = 0;
  std::unique_ptr<rpc::Connection> conn_;
};

// Each test gets a folder, certificates, an access file and a server of its own, so nothing one
// test stores is there for the next. A fatal failure in SetUp keeps the test body from running.
class TlsAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = std::make_unique<TestTls>(dir_.path(), "alice.example.org");
    // Carol and bob come from the same CA as alice, so TLS admits all three and only the access
    // file tells them apart.
    carol_ = tls_->ca.issue("carol", "carol", "DNS:carol.example.org");
    bob_ = tls_->ca.issue("bob", "bob", "DNS:bob.example.org");
    // Another user must reach the socket in the test's folder.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    socket_ = dir_.path() + "/socket";
    access_ = dir_.path() + "/access.toml";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // server starts and reads the file. Bob is left out on purpose of the four grants, and only
    // uid:0 has one that covers "secrets".
    std::ofstream(access_) << "[[grant]]\nprincipal = \"alice.example.org\"\nhome = \"orders\"\nrights = [\"write\"]\n"
                           << "[[grant]]\nprincipal = \"carol.example.org\"\nhome = \"orders\"\nrights = [\"read\"]\n"
                           << "[[grant]]\nprincipal = \"uid:0\"\nhome = \"*\"\nrights = [\"admin\"]\n"
                           << "[[grant]]\nprincipal = \"uid:1000\"\nhome = \"orders\"\nrights = [\"read\"]\n";
    // Both homes are really served, so ERR_UNKNOWN_HOME for "secrets" comes from the missing grant
    // and not from a missing home.
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "-h", dir_.sub("orders", true), "-h", dir_.sub("secrets", true), "--tls-cert", tls_->server.certificate,
        "--tls-key", tls_->server.key, "--tls-ca", tls_->ca.certificate_file(), "--access", access_, "--socket",
        socket_});
    ASSERT_TRUE(server_->wait_ready()) << server_->err();
  }

  RemoteOptions over_tls(const CertificateFiles& client) const {
    RemoteOptions o;
    o.host = "localhost";
    o.tls_ca = tls_->ca.certificate_file().c_str();
    o.tls_certificate = client.certificate.c_str();
    o.tls_key = client.key.c_str();
    return o;
  }
  // No certificate is given here: on the socket the principal is the uid of the connecting
  // process, uid:0 for the test itself and uid:1000 for the child that changes user.
  RemoteOptions on_socket() const {
    RemoteOptions o;
    o.socket_path = socket_.c_str();
    return o;
  }

  // Members are destroyed in reverse order, so server_ goes first, while the folder with its
  // socket and certificates still exists. Keep dir_ ahead of the rest.
  TempDir dir_;
  std::unique_ptr<TestTls> tls_;
  CertificateFiles carol_, bob_;
  std::string socket_, access_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(TlsAccess, EachPrincipalIsServedWithinItsRightsAndReachesNoOneElsesHandles) {
  // The operator (root on the socket, admin everywhere) makes the database.
  Peer root(on_socket());
  ASSERT_EQ(root.open_status(), 0);
  int status = 0;
  const int32_t root_env = root.env("orders", &status);
  ASSERT_EQ(status, 0);
  // This has to come before alice opens the file. Her KDB_CREATE passes on ledger.db only because
  // it exists by then; the same flag on new.db gives her EACCES.
  const int32_t root_db = root.db(root_env, "ledger.db", KDB_CREATE, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(root.put(root_db, 0, "k", "v"), 0);

  Peer alice(over_tls(tls_->client));
  Peer carol(over_tls(carol_));
  Peer bob(over_tls(bob_));
  ASSERT_EQ(alice.open_status(), 0);
  ASSERT_EQ(carol.open_status(), 0);
  // Bob's connection is accepted, since his certificate is good; he is refused only when he asks
  // for a home.
  ASSERT_EQ(bob.open_status(), 0);

  const int32_t alice_env = alice.env("orders", &status);
  ASSERT_EQ(status, 0) << "write on orders";
  const int32_t alice_db = alice.db(alice_env, "ledger.db", KDB_CREATE, &status);
  ASSERT_EQ(status, 0) << "KDB_CREATE opens the database that exists";
  EXPECT_EQ(alice.put(alice_db, 0, "a", "1"), 0);
  (void)alice.db(alice_env, "new.db", KDB_CREATE, &status);
  EXPECT_EQ(status, EACCES) << "making a database needs admin";
  (void)alice.env("secrets", &status);
  EXPECT_EQ(status, ERR_UNKNOWN_HOME) << "a home without a grant is not there";

  const int32_t carol_env = carol.env("orders", &status);
  ASSERT_EQ(status, 0) << "read on orders";
  const int32_t carol_db = carol.db(carol_env, "ledger.db", 0, &status);
  ASSERT_EQ(status, 0);
  std::string value;
  EXPECT_EQ(carol.get(carol_db, "a", &value), 0);
  EXPECT_EQ(value, "1") << "the reader sees the writer's commit";
  EXPECT_EQ(carol.put(carol_db, 0, "b", "2"), EACCES);

  (void)bob.env("orders", &status);
  EXPECT_EQ(status, ERR_UNKNOWN_HOME) << "a principal without a grant sees no home";

  // Alice's handles, named by others: exactly as ids that name nothing.
  const int32_t alice_txn = alice.txn_begin(alice_env, &status);
  ASSERT_EQ(status, 0);
  // Left uncommitted, so the transaction is live while the others try to reach it.
  ASSERT_EQ(alice.put(alice_db, alice_txn, "secret", "uncommitted"), 0);
  // Carol comes over TLS and root over the socket. Root is admin everywhere and is still refused,
  // so a handle belongs to its connection whatever the rights. The check also needs ids that
  // differ between connections: were carol's own database numbered like alice's, get would simply
  // find it.
  for (Peer* other : {&carol, &root}) {
    EXPECT_EQ(other->get(alice_db, "a", &value), ERR_UNKNOWN_ID);
    EXPECT_EQ(other->put(alice_db, alice_txn, "x", "y"), ERR_UNKNOWN_ID);
    EXPECT_EQ(other->txn_abort(alice_txn), ERR_UNKNOWN_ID);
    EXPECT_EQ(other->env_close(alice_env), ERR_UNKNOWN_ID);
  }
  EXPECT_EQ(carol.get(carol_db, "secret", &value), KDB_NOTFOUND) << "no one reads another's uncommitted write";
  EXPECT_EQ(alice.txn_abort(alice_txn), 0) << "alice's transaction outlived every attempt";
  // This put uses alice's database and environment after the others tried env_close on it, so it
  // shows that both are still open.
  EXPECT_EQ(alice.put(alice_db, 0, "c", "3"), 0);

  // The operator's figures name who is connected.
  ServerStats stats;
  // Asked while the peers are still in scope, and so still connected; otherwise alice need not be
  // listed.
  ASSERT_EQ(server_stats_get(on_socket(), &stats), 0);
  bool alice_listed = false;
  for (const ServerOwner& owner : stats.owners) alice_listed = alice_listed || owner.name == "alice.example.org";
  EXPECT_TRUE(alice_listed);
  // Starts at 0, so a reason that is not listed fails the check too. The expected 1 is carol's put
  // of "b": alice's refusal on new.db and the ERR_UNKNOWN_ID answers must not count under this
  // reason.
  uint64_t write_refusals = 0;
  for (const ServerRefusal& refusal : stats.refusals) {
    if (refusal.reason == "right:write") write_refusals = refusal.count;
  }
  EXPECT_EQ(write_refusals, 1u) << "carol's put";
}

TEST_F(TlsAccess, AnotherUserOnTheSocketHasItsOwnRights) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because a process that has given up uid 0 may no longer change it. The
    // child leaves by _exit on every path, so it never runs the fixture's destructors on the
    // server and folder its parent still uses.
    if (::setgid(1000) != 0 || ::setuid(1000) != 0) ::_exit(2);
    Peer reader(on_socket());
    int status = 0;
    const int32_t env = reader.env("orders", &status);
    // A failed connection ends here as well, since env() passes its status on.
    if (status != 0) ::_exit(3);
    (void)reader.env("secrets", &status);
    if (status != ERR_UNKNOWN_HOME) ::_exit(4);
    (void)reader.db(env, "ledger.db", KDB_CREATE, &status);
    ::_exit(status == EACCES ? 0 : 5);  // no database to read, none it may make
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit code names the step that failed: 2 changing user, 3 opening orders, 4 the hidden
  // home, 5 the refused creation. Only 2 is the host's doing, so only 2 skips.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "this test host cannot become another user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "uid:1000 reads orders, and sees no other home";
}

}  // namespace
}  // namespace kestrune::test
