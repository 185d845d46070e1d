// Principals end to end: anonymous peers of two loopback addresses are two
// owners, neither of which can use, end or learn of the other's handles,
// while one host's connections share theirs; an access file's rights are
// enforced on the wire (a home kept from the caller is answered as one the
// server does not have, a call beyond the caller's rights is EACCES); and
// server-stat shows the owners and the refusals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <kestrune/store.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime_leaks.h"
#include "remote_session.h"
#include "rpc_records.h"
#include "run_program.h"
#include "server_process.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

// Sent with every env_open here, also by a caller that holds only the read right: asking for
// KDB_CREATE must not by itself get the open of a home refused.
constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

// A client of the database program whose connection comes from `source`
// (a loopback address of the test host's own).
class BoundClient {
 public:
  // Any failure leaves client_ null, so a test must check ok() before its first call. The socket
  // is made by hand because the RPC runtime offers no way to choose the source address when it
  // opens its own.
  explicit BoundClient(const char* source) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel pick a free one for each connection, so several
    // clients can share one address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind has to come before the connect, or the kernel would choose the source address
    // itself and the clients could not appear as different hosts.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return;
    }
    // Declared before the client is created and alive to the end of the constructor, so it covers
    // that call.
    RuntimeLeaksIgnored runtime_leaks;
    // Given an open socket, the runtime uses it instead of making one, and the port already set in
    // the address spares it a portmapper lookup. The two zeros ask for default buffer sizes.
    client_ = clnttcp_create(&to, DB_SERVERPROG, DB_SERVERVERS, &fd_, 0, 0);
  }
  // The client goes first because it still uses the socket. clnt_destroy closes only sockets the
  // runtime opened, so this one is closed here.
  ~BoundClient() {
    if (client_ != nullptr) clnt_destroy(client_);
    if (fd_ >= 0) close(fd_);
  }
  BoundClient(const BoundClient&) = delete;
  BoundClient& operator=(const BoundClient&) = delete;
  bool ok() const { return client_ != nullptr; }

  // One call; its reply's status, or -1 when the call itself failed.
  template <typename Msg, typename Reply>
  int call(u_long proc, bool_t (*msg_codec)(XDR*, Msg*), Msg msg, bool_t (*reply_codec)(XDR*, Reply*), Reply* reply) {
    *reply = Reply{};
    timeval timeout{10, 0};
    // The casts drop the types, but the signature ties each codec to its message or reply, so a
    // mismatched pair does not compile. A call that gets no answer within ten seconds returns -1,
    // which keeps a transport failure apart from a status the server sent.
    if (clnt_call(client_, proc, reinterpret_cast<xdrproc_t>(msg_codec), reinterpret_cast<caddr_t>(&msg),
                  reinterpret_cast<xdrproc_t>(reply_codec), reinterpret_cast<caddr_t>(reply), timeout) != RPC_SUCCESS) {
      return -1;
    }
    return reply->status;
  }

  // The id is meaningful only when *status is 0; after a failed call it is 0, from the cleared
  // reply.
  int32_t env_create(int* status) {
    __env_create_reply reply;
    *status = call(DB_PROC_ENV_CREATE, xdr___env_create_msg, __env_create_msg{0}, xdr___env_create_reply, &reply);
    return reply.env_id;
  }
  int env_open(int32_t env_id, const char* home) {
    // The message holds a pointer to writable characters, so the name is copied into a string that
    // lives until the call returns.
    std::string text = home;
    __env_open_reply reply;
    return call(DB_PROC_ENV_OPEN, xdr___env_open_msg, __env_open_msg{env_id, text.data(), kEnvFlags, 0},
                xdr___env_open_reply, &reply);
  }
  int env_close(int32_t env_id) {
    __env_close_reply reply;
    return call(DB_PROC_ENV_CLOSE, xdr___env_close_msg, __env_close_msg{env_id, 0}, xdr___env_close_reply, &reply);
  }
  // Takes two calls, one to create the handle and one to open it, and *status is that of the last
  // one made. If the open is refused, the id of the created handle is still returned, so callers
  // must look at *status.
  int32_t db_open(int32_t env_id, const char* file, int* status) {
    __db_create_reply created;
    *status = call(DB_PROC_DB_CREATE, xdr___db_create_msg, __db_create_msg{0, env_id}, xdr___db_create_reply, &created);
    if (*status != 0) return 0;
    std::string name = file;
    std::string sub;
    __db_open_reply opened;
    *status = call(DB_PROC_DB_OPEN, xdr___db_open_msg,
                   __db_open_msg{created.db_id, name.data(), sub.data(), KDB_BTREE, KDB_CREATE, 0}, xdr___db_open_reply,
                   &opened);
    return created.db_id;
  }
  int32_t txn_begin(int32_t env_id, int* status) {
    __txn_begin_reply reply;
    *status =
        call(DB_PROC_TXN_BEGIN, xdr___txn_begin_msg, __txn_begin_msg{env_id, 0, 0}, xdr___txn_begin_reply, &reply);
    return reply.txn_id;
  }
  int txn_commit(int32_t txn_id) {
    __txn_commit_reply reply;
    return call(DB_PROC_TXN_COMMIT, xdr___txn_commit_msg, __txn_commit_msg{txn_id, 0}, xdr___txn_commit_reply, &reply);
  }
  int txn_abort(int32_t txn_id) {
    __txn_abort_reply reply;
    return call(DB_PROC_TXN_ABORT, xdr___txn_abort_msg, __txn_abort_msg{txn_id}, xdr___txn_abort_reply, &reply);
  }
  // The key and value are taken by value because the message points into them and needs writable
  // storage. A txn_id of 0 means the put belongs to no transaction.
  int put(int32_t db_id, int32_t txn_id, std::string key, std::string value) {
    __db_put_msg msg{};
    msg.db_id = db_id;
    msg.txn_id = txn_id;
    msg.key = {static_cast<u_int>(key.size()), key.data()};
    msg.data = {static_cast<u_int>(value.size()), value.data()};
    __db_put_reply reply;
    const int status = call(DB_PROC_DB_PUT, xdr___db_put_msg, msg, xdr___db_put_reply, &reply);
    // call() clears the reply first, so decoding allocates whatever it points to and this releases
    // it. After a failed call the pointers that were not filled are null, and there is nothing to
    // release for them.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_put_reply), reinterpret_cast<char*>(&reply));
    return status;
  }
  // 0 with *value set, or the status.
  int get(int32_t db_id, std::string key, std::string* value) {
    // txn_id stays 0 here, so a get reads outside any transaction.
    __db_get_msg msg{};
    msg.db_id = db_id;
    msg.key = {static_cast<u_int>(key.size()), key.data()};
    __db_get_reply reply;
    const int status = call(DB_PROC_DB_GET, xdr___db_get_msg, msg, xdr___db_get_reply, &reply);
    // The bytes must be copied out before xdr_free below releases them. The length is passed
    // because the data need not end in a null.
    if (status == 0) value->assign(reply.data.data_val, reply.data.data_len);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr___db_get_reply), reinterpret_cast<char*>(&reply));
    return status;
  }

 private:
  int fd_ = -1;
  CLIENT* client_ = nullptr;
};

TEST(AccessOwners, AnonymousHostsCannotReachEachOthersHandlesAndOneHostsConnectionsShareTheirs) {
  TempDir dir;
  ServerProcess server({"-h", dir.sub("one", true)});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  // Two connections from one address and one from another: the first two must count as one owner,
  // the third as a different one.
  BoundClient first("127.0.0.2");
  BoundClient second("127.0.0.2");
  BoundClient other("127.0.0.3");
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());

  int status = 0;
  const int32_t env_id = first.env_create(&status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(first.env_open(env_id, "one"), 0);
  const int32_t db_id = first.db_open(env_id, "t.db", &status);
  ASSERT_EQ(status, 0);
  const int32_t txn_id = first.txn_begin(env_id, &status);
  ASSERT_EQ(status, 0);
  // The put stays uncommitted while the other host makes its attempts, so the later commit and
  // read show whether any of them disturbed it.
  ASSERT_EQ(first.put(db_id, txn_id, "k", "v"), 0);

  // The other host: every id of the first's names nothing.
  std::string value;
  // The answer is an unknown id and not EACCES, which would reveal that the handle exists.
  EXPECT_EQ(other.get(db_id, "k", &value), ERR_UNKNOWN_ID);
  EXPECT_EQ(other.put(db_id, 0, "k", "stolen"), ERR_UNKNOWN_ID);
  EXPECT_EQ(other.txn_commit(txn_id), ERR_UNKNOWN_ID);
  EXPECT_EQ(other.txn_abort(txn_id), ERR_UNKNOWN_ID);
  EXPECT_EQ(other.env_close(env_id), ERR_UNKNOWN_ID);
  (void)other.txn_begin(env_id, &status);
  EXPECT_EQ(status, ERR_UNKNOWN_ID);

  // The same host on another connection: its handles as ever.
  EXPECT_EQ(second.txn_commit(txn_id), 0) << "the transaction survived the other host's attempts";
  // The value was written on the first connection and committed on this one, so reading it here
  // shows that the transaction and the database handle are both shared.
  EXPECT_EQ(second.get(db_id, "k", &value), 0);
  EXPECT_EQ(value, "v");

  // server-stat lists each owner with its connections and handles.
  const ProgramResult stat = run_program(KESTRUNE_DB_CLI, {"server-stat"});
  ASSERT_EQ(stat.status, 0) << stat.err;
  for (const std::string& line : {
           // The two handles are the environment and the database, since the transaction ended
           // with its commit. The other host's attempts left it with none, and as they were
           // answered as unknown ids, the count of refused writes stays 0.
           std::string("principal.anonymous@127.0.0.2\t2 connections, 2 handles\n"),
           std::string("principal.anonymous@127.0.0.3\t1 connections, 0 handles\n"),
           std::string("refused.right:write\t0\n"),
           std::string("refused.plain-remote\t0\n"),
       }) {
    EXPECT_NE(stat.out.find(line), std::string::npos) << "missing " << line << " in\n" << stat.out;
  }
  // The database handle has not been closed at this point; closing its environment is expected to
  // succeed all the same.
  EXPECT_EQ(first.env_close(env_id), 0);
}

TEST(AccessFileRights, ReadOnlyAnonymousCallersReadTheirHomeAndNothingMore) {
  TempDir dir;
  const std::string one = dir.sub("one", true);
  const std::string two = dir.sub("two", true);
  {
    // A database to read, made while the server grants every right.
    ServerProcess open_server({"-h", one, "-h", two});
    // This server has to be gone before the next one serves the same homes, which the block
    // ensures. The session is declared later and so is destroyed before the server.
    ASSERT_TRUE(open_server.wait_ready()) << open_server.err();
    RemoteSession session("one", "t.db");
    ASSERT_EQ(session.status(), 0);
    ASSERT_EQ(session.put("k", "v"), 0);
  }
  const std::string access = dir.sub("access.toml");
  // The unnamed stream closes at the end of the statement, so the whole file is on disk before the
  // server reads it. Home two is served but has no grant.
  std::ofstream(access) << "[[grant]]\nprincipal = \"anonymous\"\nhome = \"one\"\nrights = [\"read\"]\n";
  ServerProcess server({"-h", one, "-h", two, "--access", access});
  ASSERT_TRUE(server.wait_ready()) << server.err();

  BoundClient client("127.0.0.2");
  ASSERT_TRUE(client.ok());
  int status = 0;
  const int32_t hidden = client.env_create(&status);
  ASSERT_EQ(status, 0);
  // The same environment id is used for both refused opens, and the two statuses must match so
  // that the caller cannot tell a hidden home from a missing one.
  EXPECT_EQ(client.env_open(hidden, "two"), ERR_UNKNOWN_HOME) << "a home kept from it";
  EXPECT_EQ(client.env_open(hidden, "three"), ERR_UNKNOWN_HOME) << "as a home the server does not have";
  const int32_t env_id = client.env_create(&status);
  ASSERT_EQ(client.env_open(env_id, "one"), 0);
  const int32_t db_id = client.db_open(env_id, "t.db", &status);
  EXPECT_EQ(status, 0) << "KDB_CREATE opens the database that exists";
  (void)client.db_open(env_id, "new.db", &status);
  EXPECT_EQ(status, EACCES) << "but creates none";
  std::string value;
  EXPECT_EQ(client.get(db_id, "k", &value), 0);
  EXPECT_EQ(value, "v");
  EXPECT_EQ(client.put(db_id, 0, "k", "w"), EACCES);
  const int32_t txn_id = client.txn_begin(env_id, &status);
  EXPECT_EQ(status, 0);
  // A transaction does not widen the caller's rights: the write is refused at the put, not left to
  // fail at the commit.
  EXPECT_EQ(client.put(db_id, txn_id, "k", "w"), EACCES);
  EXPECT_EQ(client.txn_commit(txn_id), 0) << "a reader ends its own transaction, which holds no writes";
  const int32_t second = client.txn_begin(env_id, &status);
  EXPECT_EQ(client.txn_abort(second), 0);
  EXPECT_EQ(client.get(db_id, "k", &value), 0);
  EXPECT_EQ(value, "v") << "nothing changed";

  // The server's figures need admin on "*".
  const ProgramResult stat = run_program(KESTRUNE_DB_CLI, {"server-stat"});
  // The command reports the refusal through exit status 1 and the system's text for EACCES.
  EXPECT_EQ(stat.status, 1);
  EXPECT_NE(stat.err.find("Permission denied"), std::string::npos) << stat.err;
}

// SIGHUP reads the access file again: handles opened after take the new
// rights, those opened before keep theirs, and a file that does not read
// leaves the rules in force.
TEST(AccessFileRights, HangupReadsTheAccessFileAgainForHandlesOpenedAfter) {
  TempDir dir;
  const std::string access = dir.sub("access.toml");
  // Opening the stream truncates the file, so each call replaces the earlier grant instead of
  // adding to it. The rights are passed as the text of a TOML array.
  const auto grant = [&access](const char* rights) {
    std::ofstream(access) << "[[grant]]\nprincipal = \"anonymous\"\nhome = \"one\"\nrights = " << rights << "\n";
  };
  grant("[\"admin\"]");
  ServerProcess server({"-v", "-h", dir.sub("one", true), "--access", access});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  BoundClient client("127.0.0.2");
  ASSERT_TRUE(client.ok());
  int status = 0;
  const int32_t before = client.env_create(&status);
  ASSERT_EQ(client.env_open(before, "one"), 0);
  const int32_t old_db = client.db_open(before, "t.db", &status);
  ASSERT_EQ(status, 0);

  grant("[\"read\"]");
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  // The signal is handled at some later moment, so the test waits for the server's message.
  // Without the wait, the next open could still fall under the old rights.
  ASSERT_TRUE(server.wait_for_out("read again: 1 grants")) << server.out();
  const int32_t after = client.env_create(&status);
  ASSERT_EQ(client.env_open(after, "one"), 0);
  const int32_t new_db = client.db_open(after, "t.db", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(client.put(new_db, 0, "k", "v"), EACCES) << "the new rules";
  // Both handles are to the same database and come from the same client, so only the moment of
  // opening can explain the different answers.
  EXPECT_EQ(client.put(old_db, 0, "k", "v"), 0) << "a handle opened before keeps its rights";

  // Replaces the valid file with a grant that lacks its home, reported against the first line,
  // where the grant begins.
  std::ofstream(access) << "[[grant]]\nprincipal = \"anonymous\"\n";
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  // The complaint goes to the error output, so it is polled here, for at most ten seconds. If it
  // does not come, the loop ends and the expectation below fails with the output so far.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.err().find("the rights in force stay") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(server.err().find(access + ":1: [[grant]] without a home"), std::string::npos) << server.err();
  const int32_t last = client.env_create(&status);
  // Shows that the failed reading left the earlier grant in place, where dropping it would have
  // made the home unknown to this client.
  EXPECT_EQ(client.env_open(last, "one"), 0) << "the read right stays";
  EXPECT_TRUE(server.running());
}

TEST(AccessFileRights, AnAccessFileThatDoesNotReadStopsTheStartWithItsLine) {
  TempDir dir;
  const std::string access = dir.sub("access.toml");
  std::ofstream(access) << "[[grant]]\nprincipal = \"anonymous\"\nhome = \"one\"\nrights = [\"everything\"]\n";
  ServerProcess server({"-h", dir.sub("one", true), "--access", access});
  // The server is expected to end by itself, so there is no wait for it to be ready. Comparing
  // with an optional makes a missing exit status fail too.
  EXPECT_EQ(server.wait_exit(), std::optional<int>(1));
  EXPECT_NE(server.err().find(access + ":4: a right is \"read\", \"write\" or \"admin\""), std::string::npos)
      << server.err();
}

}  // namespace
}  // namespace kestrune::test
