// The server's own figures, read through the administration program while
// clients work: each figure moves with the calls that should move it, the
// program answers wrong programs, versions and procedures as the RPC
// protocol says, it is mapped beside the database program and withdrawn
// with it, and kestrune_db server-stat prints the figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <unistd.h>

#include <kestrune/client.h>
#include <kestrune/server_stats.h>
#include <kestrune/store.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin_records.h"
#include "platform/codec.h"
#include "raw_rpc.h"
#include "remote_session.h"
#include "run_program.h"
#include "server_process.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

// The accept states of an RPC reply, numbered as the RPC protocol numbers them. The test of wrong
// calls compares them with the state read from the raw reply, so the values must stay those of the
// protocol.
constexpr uint32_t kAcceptSuccess = 0;
constexpr uint32_t kProgUnavail = 1;
constexpr uint32_t kProgMismatch = 2;
constexpr uint32_t kProcUnavail = 3;

// One fresh reading of the figures. A failed read is recorded but does not end the test, since
// gtest's ASSERT macros need a function returning void. The caller then gets whatever the struct
// holds, so expectations further on may fail as a consequence of this one.
ServerStats stats_now() {
  ServerStats stats;
  const int rc = server_stats_get(nullptr, 5000, &stats);
  EXPECT_EQ(rc, 0) << client_strerror(rc);
  return stats;
}

// Gives 0 for a name that is not in the list. Procedures nobody has called are left out of the
// list, so absent and uncalled read alike, and so does a misspelt name: an expectation of 0 proves
// nothing unless the name is right.
uint64_t calls_of(const ServerStats& stats, const std::string& name) {
  for (const ServerProcedureCalls& c : stats.calls) {
    if (c.name == name) return c.calls;
  }
  return 0;
}

// The pointer leads into stats.homes, so the caller must keep the ServerStats in a variable for as
// long as it uses the result. Passing the temporary that stats_now() returns and keeping the
// pointer would leave it dangling.
const ServerHomeFigures* home_named(const ServerStats& stats, const std::string& name) {
  for (const ServerHomeFigures& h : stats.homes) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// Reads the figures until `holds` is true of them or a few seconds pass: a
// connection that a client closed is counted closed once the server has
// seen it go, which may be a turn after the client moved on.
ServerStats stats_once(const std::function<bool(const ServerStats&)>& holds) {
  ServerStats stats;
  // At most 200 readings with 20 ms between them, so about 4 seconds plus the time of the
  // readings. When the condition never holds, the last reading is returned all the same, which is
  // why callers check the condition again with an expectation.
  for (int i = 0; i < 200; ++i) {
    stats = stats_now();
    if (holds(stats)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return stats;
}

// Starts a server of its own for each test, with the homes alpha and beta in that order. The
// counters therefore begin anew with each test, and what one test does cannot show in the figures
// of another.
class ServerStatsTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-h", dir_.sub("alpha", true), "-h", dir_.sub("beta", true)});
    // A fatal failure in SetUp keeps gtest from running the test body, so no test talks to a
    // server that did not come up.
    ASSERT_TRUE(server_->wait_ready()) << server_->err();
  }

  // Declared before server_ so that it is destroyed after it: members go in reverse order, and the
  // directory object holding the homes must outlive the server object that uses them.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerStatsTest, IdentityUptimeAndHomesInCommandLineOrder) {
  const ServerStats first = stats_now();
  EXPECT_EQ(first.pid, server_->pid());
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix. What follows the program's name is left open.
  EXPECT_EQ(first.server_version.rfind("kestrune_db_svc ", 0), 0u) << first.server_version;
  EXPECT_EQ(first.store_version, db_version(nullptr, nullptr, nullptr));
  const int64_t now = static_cast<int64_t>(time(nullptr));
  EXPECT_LE(first.started_at, now);
  // The start time is in seconds of the same clock as time(). The window of 60 seconds leaves room
  // for a slow start, yet catches a field left at zero or given in another unit.
  EXPECT_GT(first.started_at, now - 60);
  ASSERT_EQ(first.homes_total, 2u);
  ASSERT_EQ(first.homes.size(), 2u);
  EXPECT_EQ(first.homes[0].name, "alpha");
  EXPECT_EQ(first.homes[0].directory, dir_.sub("alpha"));
  EXPECT_EQ(first.homes[1].name, "beta");
  EXPECT_EQ(first.homes[1].directory, dir_.sub("beta"));
  EXPECT_EQ(first.homes[0].status, 0);
  // The uptime is in milliseconds and must grow strictly; without the pause two quick readings
  // could fall in the same millisecond and be equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(stats_now().uptime_ms, first.uptime_ms);
}

TEST_F(ServerStatsTest, CallsCommitsAndLiveHandlesFollowTheClientsWork) {
  RemoteSession session("alpha", "t.db");
  ASSERT_EQ(session.status(), 0) << client_strerror(session.status());
  // Taken after the session has opened its environment and database, so both are already among the
  // live handles, and the calls that opened them are in calls_total. What follows is measured as a
  // difference from here.
  const ServerStats before = stats_now();
  EXPECT_EQ(before.live_environments, 1u);
  EXPECT_EQ(before.live_databases, 1u);
  EXPECT_EQ(before.live_transactions, 0u);
  EXPECT_EQ(before.live_cursors, 0u);
  EXPECT_EQ(calls_of(before, "db_put"), 0u);
  for (const ServerProcedureCalls& c : before.calls) EXPECT_GT(c.calls, 0u) << c.name << " listed uncalled";

  Transaction* txn = nullptr;
  ASSERT_EQ(txn_begin(session.env(), nullptr, &txn, 0), 0);
  ASSERT_EQ(session.put("k1", "v1", txn), 0);
  ASSERT_EQ(session.put("k2", "v2", txn), 0);
  Cursor* cursor = nullptr;
  ASSERT_EQ(session.db()->cursor(txn, &cursor, 0), 0);
  const ServerStats during = stats_now();
  EXPECT_EQ(calls_of(during, "db_put"), 2u);
  EXPECT_EQ(calls_of(during, "txn_begin"), calls_of(before, "txn_begin") + 1);
  EXPECT_EQ(during.live_transactions, 1u);
  EXPECT_EQ(during.live_cursors, 1u);
  // The readings in between add nothing here: calls of the administration program are not part of
  // calls_total. Were they counted, the difference would be more than 4.
  EXPECT_EQ(during.calls_total, before.calls_total + 4) << "begin, two puts, cursor";

  ASSERT_EQ(cursor->close(), 0);
  ASSERT_EQ(txn_commit(txn, 0), 0);
  // The commit ended the first transaction, so the variable is free for a second one. Ending that
  // with an abort shows that the two counters move apart: one more commit, one more abort.
  ASSERT_EQ(txn_begin(session.env(), nullptr, &txn, 0), 0);
  ASSERT_EQ(txn_abort(txn), 0);
  const ServerStats after = stats_now();
  EXPECT_EQ(after.txn_committed, before.txn_committed + 1);
  EXPECT_EQ(after.txn_aborted, before.txn_aborted + 1);
  EXPECT_EQ(after.txn_conflicts, before.txn_conflicts);
  EXPECT_EQ(after.live_transactions, 0u);
  EXPECT_EQ(after.live_cursors, 0u);
  EXPECT_EQ(calls_of(after, "dbc_close"), 1u);

  // A write outside a transaction is a transaction of its own.
  ASSERT_EQ(session.put("k3", "v3"), 0);
  // Only the single put lies between the two readings, so the one commit added is its own.
  EXPECT_EQ(stats_now().txn_committed, after.txn_committed + 1);
}

TEST_F(ServerStatsTest, ConflictsOfWritesAndCommitsAreCountedAsRefused) {
  // Two sessions on the same database act as rival clients; the conflicts below need two writers
  // of one key.
  RemoteSession a("alpha", "t.db");
  RemoteSession b("alpha", "t.db");
  ASSERT_EQ(a.status(), 0);
  ASSERT_EQ(b.status(), 0);
  const ServerStats before = stats_now();
  Transaction* first = nullptr;
  Transaction* second = nullptr;
  ASSERT_EQ(txn_begin(a.env(), nullptr, &first, 0), 0);
  ASSERT_EQ(txn_begin(b.env(), nullptr, &second, 0), 0);
  // This write stays uncommitted while both refusals below are provoked: the first transaction has
  // to be live for either of them to happen.
  ASSERT_EQ(a.put("same", "a", first), 0);
  EXPECT_EQ(b.put("same", "b", second), KDB_LOCK_DEADLOCK) << "a write meeting a live transaction's";
  ASSERT_EQ(txn_abort(second), 0);
  EXPECT_EQ(b.put("same", "b"), KDB_LOCK_DEADLOCK) << "the same outside a transaction";
  const ServerStats refused = stats_now();
  // Two refused puts, one in a transaction and one outside, make two conflicts. The refused put
  // outside a transaction must not count as a commit either, though a successful one would.
  EXPECT_EQ(refused.txn_conflicts, before.txn_conflicts + 2);
  EXPECT_EQ(refused.txn_committed, before.txn_committed);

  // A write meeting a commit made after its transaction began.
  ASSERT_EQ(txn_begin(b.env(), nullptr, &second, 0), 0);
  ASSERT_EQ(txn_commit(first, 0), 0);
  EXPECT_EQ(b.put("same", "b", second), KDB_LOCK_DEADLOCK);
  ASSERT_EQ(txn_abort(second), 0);
  const ServerStats after = stats_now();
  EXPECT_EQ(after.txn_conflicts, before.txn_conflicts + 3);
  EXPECT_EQ(after.txn_committed, before.txn_committed + 1);
  // The two aborts are the explicit ones of second. Three writes were refused but only two aborts
  // are counted, so the refused write outside a transaction adds to the conflicts and not to the
  // aborts.
  EXPECT_EQ(after.txn_aborted, before.txn_aborted + 2);
}

TEST_F(ServerStatsTest, RefusalsOfTheClientQuotaAreCounted) {
  // Has to equal the server's own limit, since the loop's bound and the expected number of live
  // transactions both rest on it.
  constexpr size_t kTransactionsPerClient = 1024;  // handles/client_quota.h
  RemoteSession greedy("alpha", "t.db");
  ASSERT_EQ(greedy.status(), 0);
  const ServerStats before = stats_now();
  std::vector<Transaction*> held;
  int rc = 0;
  // Allows one begin more than the quota: 1024 succeed and the 1025th should be refused, ending
  // the loop with its code. If the server never refused, the loop would still stop with 1025 held
  // and rc 0, and the assertion below would fail instead of the test running on.
  while (rc == 0 && held.size() <= kTransactionsPerClient) {
    Transaction* t = nullptr;
    rc = txn_begin(greedy.env(), nullptr, &t, 0);
    if (rc == 0) held.push_back(t);
  }
  ASSERT_EQ(rc, ENOMEM) << client_strerror(rc);
  const ServerStats after = stats_now();
  // Only the last begin was refused, so the count grows by one, and the refused transaction is not
  // among the live handles.
  EXPECT_EQ(after.quota_refusals, before.quota_refusals + 1);
  EXPECT_EQ(after.live_transactions, kTransactionsPerClient);
  for (Transaction* t : held) ASSERT_EQ(txn_abort(t), 0);
  EXPECT_EQ(stats_now().live_transactions, 0u);
}

// A server whose transactions and cursors time out after a second.
TEST(ServerStatsTimeouts, TransactionsEndedForInactivityCountAsAbortedAndLeaveTheLiveHandles) {
  TempDir dir;
  // Not a test of the fixture, because the server needs other options. The directory is again
  // declared first, so that it outlives the server.
  ServerProcess server({"-h", dir.sub("alpha", true), "-t", "1", "-T", "1"});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  RemoteSession session("alpha", "t.db");
  ASSERT_EQ(session.status(), 0);
  Transaction* idle = nullptr;
  ASSERT_EQ(txn_begin(session.env(), nullptr, &idle, 0), 0);
  const ServerStats before = stats_now();
  EXPECT_EQ(before.live_transactions, 1u);
  // Well over the timeout of one second, so the transaction has certainly been idle too long when
  // the next call comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string value;
  // Any call of the database program runs the sweep after it.
  EXPECT_EQ(session.get("absent", &value), KDB_NOTFOUND);
  // Read only after the get: the passing of time alone does not end the transaction, the sweep
  // that follows a database call does.
  const ServerStats after = stats_now();
  EXPECT_EQ(after.live_transactions, 0u);
  EXPECT_EQ(after.txn_aborted, before.txn_aborted + 1);
  EXPECT_EQ(after.txn_committed, before.txn_committed);
  // The client still holds its handle, but the server no longer knows the id behind it. The
  // reading after this one shows that such a refusal is not counted as a second abort.
  EXPECT_EQ(txn_abort(idle), KDB_SERVER_UNKNOWN_ID) << "the server ended it";
  EXPECT_EQ(stats_now().txn_aborted, after.txn_aborted) << "an abort refused is no abort";
}

// The last field of the figures' reply is the number of I/O threads, as
// given (or 0: none), and a verbose start-up says it before it is ready.
TEST(ServerStatsIoThreads, TheReplyEndsWithTheServersIoThreads) {
  // Covers both forms of the figure: no I/O threads at all, and a number of them.
  for (const char* count : {"0", "3"}) {
    TempDir dir;
    ServerProcess server({"-v", "--io-threads", count, "-h", dir.sub("alpha", true)});
    ASSERT_TRUE(server.wait_ready()) << server.err();
    CLIENT* client = clnt_create("localhost", KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, "tcp");
    ASSERT_NE(client, nullptr) << count;
    // Must be zeroed before the call: XDR decoding allocates memory where it finds a null pointer
    // and would write through a stray one.
    admin_figures_reply reply{};
    const timeval timeout{10, 0};
    // The value returned by clnt_call tells only whether the call and its decoding worked; the
    // server's own verdict is in reply.status, checked next.
    ASSERT_EQ(clnt_call(client, KESTRUNE_ADMIN_FIGURES, void_codec(), nullptr, codec_of(xdr_admin_figures_reply),
                        reinterpret_cast<char*>(&reply), timeout),
              RPC_SUCCESS)
        << count;
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.io_threads, std::stoull(count));
    // Frees what the decoding allocated inside the reply, not the reply itself, which is on the
    // stack.
    xdr_free(codec_of(xdr_admin_figures_reply), reinterpret_cast<char*>(&reply));
    clnt_destroy(client);
    // Compared as a string, since comparing the pointers would not compare the text. The second
    // wording has the 3 written into it, so another count in the loop needs a change here too.
    const std::string line = std::string(count) == "0" ? ":  Sockets served by the executing thread (no I/O threads)\n"
                                                       : ":  Sockets served by 3 I/O threads\n";
    EXPECT_TRUE(server.wait_for_out(line)) << server.out();
  }
}

TEST_F(ServerStatsTest, ConnectionsOpenAndAcceptedCountEachClient) {
  RemoteSession one("alpha", "t.db");
  ASSERT_EQ(one.status(), 0);
  // The reader's own connection is one of those open.
  const ServerStats before = stats_once([](const ServerStats& s) { return s.connections_open == 2; });
  EXPECT_EQ(before.connections_open, 2u);
  {
    // The block bounds the life of this session: leaving it closes the connection, which the
    // reading after the block waits to see.
    RemoteSession two("beta", "u.db");
    ASSERT_EQ(two.status(), 0);
    const ServerStats with_two = stats_once([](const ServerStats& s) { return s.connections_open == 3; });
    EXPECT_EQ(with_two.connections_open, 3u);
    // The earlier reading already counted its own connection. Since then the second session and at
    // least one new reading have connected, hence 2; stats_once may have read several times, each
    // time connecting anew, hence at least.
    EXPECT_GE(with_two.connections_accepted, before.connections_accepted + 2) << "the session and the reader";
  }
  const ServerStats after = stats_once([](const ServerStats& s) { return s.connections_open == 2; });
  EXPECT_EQ(after.connections_open, 2u) << "a closed connection is no longer open";
  EXPECT_EQ(after.live_environments, 1u) << "its environment went with it";
}

TEST_F(ServerStatsTest, HomeSizeGrowsWithWritesAndAnUnreadableHomeIsReportedNotFatal) {
  const ServerStats empty = stats_now();
  const ServerHomeFigures* alpha = home_named(empty, "alpha");
  ASSERT_NE(alpha, nullptr);
  // Copied out, because alpha is pointed at the later reading further down.
  const uint64_t bytes_before = alpha->file_bytes;
  {
    RemoteSession session("alpha", "big.db");
    ASSERT_EQ(session.status(), 0);
    Transaction* txn = nullptr;
    ASSERT_EQ(txn_begin(session.env(), nullptr, &txn, 0), 0);
    const std::string value(4096, 'v');
    for (int i = 0; i < 256; ++i) ASSERT_EQ(session.put("key" + std::to_string(i), value, txn), 0);
    ASSERT_EQ(txn_commit(txn, 0), 0);
  }
  const ServerStats written = stats_now();
  alpha = home_named(written, "alpha");
  ASSERT_NE(alpha, nullptr);
  // 256 values of 4096 bytes are 1048576 bytes. Keys and the store's own overhead come on top, so
  // this is a lower bound and not the exact growth.
  EXPECT_GE(alpha->file_bytes, bytes_before + 256 * 4096) << "a megabyte of records";
  EXPECT_GE(alpha->files, 1u);
  EXPECT_GT(alpha->disk_bytes, 0u);

  // The directory goes while the server is running. The reading as a whole must still succeed,
  // which stats_now() checks; only the entry of beta carries an error, and alpha keeps status 0.
  std::filesystem::remove_all(dir_.sub("beta"));
  const ServerStats gone = stats_now();
  const ServerHomeFigures* beta = home_named(gone, "beta");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->status, ENOENT);
  EXPECT_EQ(beta->file_bytes, 0u);
  EXPECT_EQ(home_named(gone, "alpha")->status, 0);
}

TEST_F(ServerStatsTest, WrongProgramsVersionsAndProceduresGetTheirOwnAnswers) {
  struct Case {
    const char* label;
    uint32_t program;
    uint32_t version;
    uint32_t procedure;
    uint32_t stat;
    uint32_t low, high;
  };
  // The low and high versions matter only to the mismatch rows, where the server names the range
  // it supports; in the other rows they are fillers and are not compared.
  const Case cases[] = {
      {"database program, version 2", 351457, 2, 0, kProgMismatch, 1, 1},
      {"administration program, version 2", KDB_ADMIN_PROGRAM, 2, 1, kProgMismatch, 1, 1},
      {"administration program, version 0", KDB_ADMIN_PROGRAM, 0, 0, kProgMismatch, 1, 1},
      {"a program next to it", KDB_ADMIN_PROGRAM + 1, 1, 0, kProgUnavail, 0, 0},
      {"administration procedure 8 (none)", KDB_ADMIN_PROGRAM, 1, 8, kProcUnavail, 0, 0},
      {"administration null procedure", KDB_ADMIN_PROGRAM, 1, 0, kAcceptSuccess, 0, 0},
      {"database null procedure", 351457, 1, 0, kAcceptSuccess, 0, 0},
  };
  // One connection serves all the cases, so each case after a refused call also shows that the
  // refusal did not make the server close the connection.
  const int fd = connect_to_server();
  ASSERT_GE(fd, 0);
  uint32_t xid = 100;
  for (const Case& c : cases) {
    CallFields call;
    // A new id for each call, 101 for the first, so that a late or repeated reply to an earlier
    // case cannot pass for the answer to this one.
    call.xid = ++xid;
    call.program = c.program;
    call.version = c.version;
    call.procedure = c.procedure;
    ASSERT_TRUE(send_all(fd, as_record(call_message(call)))) << c.label;
    const std::optional<std::string> record = read_record(fd);
    ASSERT_TRUE(record) << c.label;
    const std::optional<Reply> reply = parse_reply(*record);
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->xid, xid) << c.label;
    // Zero means that the call was accepted as a message. A wrong program, version or procedure is
    // reported in the accept state of such a reply, not by denying the call.
    EXPECT_EQ(reply->reply_stat, 0u) << c.label;
    EXPECT_EQ(reply->stat, c.stat) << c.label;
    if (c.stat == kProgMismatch) {
      EXPECT_EQ(reply->low, c.low) << c.label;
      EXPECT_EQ(reply->high, c.high) << c.label;
    }
    if (c.stat == kAcceptSuccess) {
      // A null procedure returns nothing, so no bytes may follow the accept state.
      EXPECT_EQ(reply->results, "") << c.label;
    }
  }
  close(fd);
  EXPECT_TRUE(server_->running()) << "and it still serves";
  EXPECT_GT(stats_now().calls_total, 0u);
}

TEST_F(ServerStatsTest, MappedOnTheDatabasePortAndWithdrawnAtShutdown) {
  // The address of the port mapper on this host, which listens on port 111. Port and address are
  // in network byte order, while pmap_getport returns its answer in host order, ready to compare
  // with port.
  sockaddr_in mapper{};
  mapper.sin_family = AF_INET;
  mapper.sin_port = htons(111);
  mapper.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned short port = server_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(pmap_getport(&mapper, KDB_ADMIN_PROGRAM, KDB_ADMIN_VERSION, IPPROTO_TCP), port);
  ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
  // The wait has to come before the mapper is asked again, since the mappings are withdrawn while
  // the server shuts down. Exit status 0 shows that the signal led to an orderly end.
  ASSERT_EQ(server_->wait_exit(), std::optional<int>(0)) << server_->err();
  // pmap_getport answers 0 for a program that is not registered.
  EXPECT_EQ(pmap_getport(&mapper, KDB_ADMIN_PROGRAM, KDB_ADMIN_VERSION, IPPROTO_TCP), 0);
  EXPECT_EQ(server_port(), 0);
  ServerStats untouched;
  // No real process has this id, so finding it again after the failed read shows that the caller's
  // struct was not written.
  untouched.pid = -7;
  EXPECT_EQ(server_stats_get(nullptr, 2000, &untouched), KDB_CLIENT_NOSERVER);
  EXPECT_EQ(untouched.pid, -7) << "left as it was";
}

TEST_F(ServerStatsTest, ToolPrintsTheFigures) {
  {
    // The session ends with this block, before the tool runs, which is why the tool is expected to
    // print no live environments. Its one put outside a transaction gives both the single db_put
    // call and the single commit.
    RemoteSession session("alpha", "t.db");
    ASSERT_EQ(session.status(), 0);
    ASSERT_EQ(session.put("k", "v"), 0);
  }
  const ProgramResult r = run_program(KESTRUNE_DB_CLI, {"server-stat"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The lines that end in a newline are matched to their end, so that a count of 1 does not also
  // match 10. Those of the homes stop at the tab after the directory, because the sizes that
  // follow vary.
  for (const std::string& line : {
           "pid\t" + std::to_string(server_->pid()) + "\n",
           std::string("calls.db_put\t1\n"),
           std::string("txn_committed\t1\n"),
           std::string("live_environments\t0\n"),
           std::string("homes\t2\n"),
           "home.alpha\t" + dir_.sub("alpha") + "\t",
           "home.beta\t" + dir_.sub("beta") + "\t",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing " << line << " in\n" << r.out;
  }
  EXPECT_EQ(r.out.find("calls.db_get"), std::string::npos) << "uncalled procedures are not listed";
  EXPECT_EQ(r.out.rfind("server\tkestrune_db_svc ", 0), 0u) << r.out;

  const ProgramResult help = run_program(KESTRUNE_DB_CLI, {"--help"});
  EXPECT_NE(help.out.find("server-stat"), std::string::npos);

  ASSERT_EQ(kill(server_->pid(), SIGTERM), 0);
  ASSERT_TRUE(server_->wait_exit());
  const ProgramResult none = run_program(KESTRUNE_DB_CLI, {"server-stat"});
  EXPECT_EQ(none.status, 1);
  // Only the start of the message is compared; the reason after the colon is left open.
  EXPECT_EQ(none.err.rfind("kestrune_db: server-stat: cannot read the figures of 'localhost': ", 0), 0u) << none.err;
  EXPECT_EQ(none.out, "");
}

// In a pipe, --watch writes a header and then one plain line per interval,
// whose rates follow the calls made meanwhile; Ctrl-C ends it with 130. A
// bad interval is a wrong command line.
TEST_F(ServerStatsTest, ToolWatchesTheFiguresLineByLineInAPipe) {
  // Kept open for the whole watch, so that each line shows the same number of connections and
  // handles.
  RemoteSession session("alpha", "t.db");
  ASSERT_EQ(session.status(), 0);
  RunningProgram watch(KESTRUNE_DB_CLI, {"server-stat", "--watch", "1"});
  ASSERT_TRUE(watch.started());
  // The puts wait for the header's last word, so they are made while the watch is running and not
  // before it has started.
  ASSERT_TRUE(watch.wait_for_out("handles\n", std::chrono::seconds(10))) << watch.err_so_far();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(session.put("k" + std::to_string(i), "v"), 0);
  // Header and two intervals: the one with the puts, then one without.
  const auto lines_now = [&] {
    const std::string out = watch.out_so_far();
    return std::count(out.begin(), out.end(), '\n');
  };
  // Polls for up to 200 times 50 ms, about 10 seconds, for the header and two lines of figures.
  for (int i = 0; i < 200 && lines_now() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(lines_now(), 3) << watch.out_so_far();
  watch.signal(SIGINT);
  const ProgramResult r = watch.wait(std::chrono::seconds(10));
  // 130 is 128 plus 2, the number of SIGINT: the status by which shells report a program ended by
  // Ctrl-C.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << "no escapes in a pipe";
  std::vector<std::string> lines;
  // Takes only lines closed by a newline. With "a\nb\nc" it yields a and b, so a last line cut
  // short by the signal is dropped and not parsed as figures.
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "     calls/s    commits/s  connections      handles");
  // Summed over the lines, because it is not certain in which interval the puts fall; a single
  // line may rightly show a rate of zero.
  double total_calls = 0, total_commits = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    double calls = -1, commits = -1;
    unsigned long connections = 0, handles = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lf %lf %lu %lu", &calls, &commits, &connections, &handles), 4)
        << lines[i];
    EXPECT_GE(calls, 0);
    EXPECT_GE(commits, 0);
    EXPECT_EQ(connections, 2u) << "the session's and the reading's own";
    EXPECT_EQ(handles, 2u) << "the session's environment and database";
    total_calls += calls;
    total_commits += commits;
  }
  EXPECT_GT(total_calls, 0) << "the puts show in the rates\n" << r.out;
  EXPECT_GT(total_commits, 0) << r.out;

  for (const char* bad : {"0", "x", "-1", "86401"}) {
    const ProgramResult refused = run_program(KESTRUNE_DB_CLI, {"server-stat", "--watch", bad});
    // Status 2 marks a wrong command line, as against the 1 that the tool gives when the server
    // cannot be read.
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.err.find("--watch needs a number of seconds"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(run_program(KESTRUNE_DB_CLI, {"ping", "--watch", "1"}).status, 2) << "server-stat only";
}

}  // namespace
}  // namespace kestrune::test
