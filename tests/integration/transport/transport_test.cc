// The server's transport against the real server: clients that stall,
// trickle, pipeline without reading or vanish cost the others nothing but
// their own connection; long multi-fragment records are assembled; the
// call header is answered as the runtime answers it; thousands of
// connections at once are served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../records_cursors/wire_client.h"
#include "platform/codec.h"
#include "raw_rpc.h"
#include "rpc_records.h"
#include "server_process.h"

namespace kestrune::test {
namespace {

using std::chrono::milliseconds;

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.wait_ready());
    port_ = server_port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  int connect() {
    const int fd = connect_loopback(port_);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // A client of the runtime that must get answers while others misbehave.
  void expect_others_served(const char* label, int calls = 20) {
    RpcClient client;
    ASSERT_TRUE(client.ok()) << label;
    for (int i = 0; i < calls; ++i) ASSERT_EQ(client.null_call(), RPC_SUCCESS) << label << " call " << i;
  }
  // A call with `xid`, changed by `edit`.
  static CallFields call_fields(uint32_t xid, void (*edit)(CallFields&) = nullptr) {
    CallFields call;
    call.xid = xid;
    if (edit != nullptr) edit(call);
    return call;
  }
  static std::string null_record(uint32_t xid) {
    CallFields call;
    call.xid = xid;
    return as_record(call_message(call));
  }

  TempDir dir_;
  ServerProcess server_{{"-h", dir_.sub("one", true)}};
  uint16_t port_ = 0;
  std::vector<int> fds_;
};

TEST_F(Transport, ClientStoppedHalfwayThroughARecordStallsOnlyItself) {
  const int stalled = connect();
  const std::string record = null_record(41);
  ASSERT_TRUE(send_all(stalled, record.substr(0, 3)));  // inside the fragment header
  const int stalled_body = connect();
  const std::string long_record = as_record(call_message(call_fields(42, [](CallFields& c) { c.arguments = std::string(1000, 'a'); })));
  ASSERT_TRUE(send_all(stalled_body, long_record.substr(0, 500)));  // inside the body
  expect_others_served("beside two half records");
  ASSERT_TRUE(send_all(stalled, record.substr(3)));
  ASSERT_TRUE(send_all(stalled_body, long_record.substr(500)));
  for (auto [fd, xid] : {std::pair{stalled, 41u}, std::pair{stalled_body, 42u}}) {
    auto reply = read_record(fd);
    ASSERT_TRUE(reply) << "the finished record is answered";
    EXPECT_EQ(parse_reply(*reply)->xid, xid);
  }
}

TEST_F(Transport, TricklingClientDelaysNoOne) {
  const int trickler = connect();
  const std::string record = null_record(77);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (char byte : record) {
      send_all(trickler, std::string(1, byte));
      std::this_thread::sleep_for(milliseconds(40));
    }
    done = true;
  });
  while (!done) expect_others_served("beside a trickler", 5);
  trickle.join();
  auto reply = read_record(trickler);
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse_reply(*reply)->xid, 77u);
}

TEST_F(Transport, PipeliningClientThatNeverReadsDelaysNoOneAndLosesNothing) {
  const int greedy = connect();
  // Calls go out in batches until the server stops taking them. Socket
  // buffers between the two ends can hold tens of MiB of calls (the kernel
  // grows them), so the stream may run far past that before sending stalls;
  // a server that never stops reading would take every one of them.
  constexpr uint32_t kBatch = 10'000;
  constexpr uint32_t kMaxCalls = 4'000'000;  // about 176 MB of calls
  uint32_t next_xid = 1;
  std::string batch;
  size_t batch_sent = 0;
  auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - idle_since < milliseconds(1500)) {
    if (batch_sent == batch.size()) {
      if (next_xid > kMaxCalls) break;
      batch.clear();
      for (uint32_t i = 0; i < kBatch; ++i) batch += null_record(next_xid++);
      batch_sent = 0;
    }
    const ssize_t n = ::send(greedy, batch.data() + batch_sent, batch.size() - batch_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      batch_sent += static_cast<size_t>(n);
      idle_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  ASSERT_LE(next_xid, kMaxCalls) << "the server stopped taking calls from a client that reads no replies";
  expect_others_served("beside a client that reads no replies");

  // Now it reads: every reply arrives, in order. Replies are parsed from
  // large reads; each is a 4-byte mark and 24 bytes that begin with the xid.
  const uint32_t calls = next_xid - 1;
  std::thread rest([&] { send_all(greedy, batch.substr(batch_sent)); });
  std::string stream;
  std::vector<char> buffer(1 << 20);
  uint32_t expected = 1;
  bool in_order = true;
  while (expected <= calls && in_order) {
    pollfd p{greedy, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    const ssize_t got = ::recv(greedy, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    stream.append(buffer.data(), static_cast<size_t>(got));
    size_t at = 0;
    for (; stream.size() - at >= 28; at += 28) {
      const std::string record = stream.substr(at + 4, 24);
      auto reply = parse_reply(record);
      if (stream.compare(at, 4, xdr_word(0x80000018u)) != 0 || !reply || reply->xid != expected) {
        in_order = false;
        break;
      }
      ++expected;
    }
    stream.erase(0, at);
  }
  rest.join();
  EXPECT_EQ(expected, calls + 1) << "replies arrived in order up to here, of " << calls;
}

// A libtirpc client sends any request over 64 KiB in several fragments.
bool_t ten_mebibytes(XDR* xdrs, void*) {
  static std::string bytes(10 << 20, 'k');
  char* data = bytes.data();
  u_int length = static_cast<u_int>(bytes.size());
  return xdr_bytes(xdrs, &data, &length, length);
}

TEST_F(Transport, TenMebibyteRecordInFragmentsFromTheRuntimesClient) {
  RpcClient client;
  ASSERT_TRUE(client.ok());
  const struct {
    u_long procedure;
    clnt_stat expected;
  } cases[] = {{0, RPC_SUCCESS}, {22, RPC_CANTDECODEARGS}};
  for (const auto& c : cases) {
    // db_put's arguments are no byte array alone: the record arrives whole
    // and its decoding fails, which is an answer, not a reset connection.
    clnt_stat status = client.raw_call(c.procedure, reinterpret_cast<xdrproc_t>(ten_mebibytes), nullptr,
                                       void_codec(), nullptr);
    EXPECT_TRUE(status == c.expected || (c.procedure == 22 && status == RPC_PROCUNAVAIL))
        << "procedure " << c.procedure << ": " << clnt_sperrno(status);
    EXPECT_EQ(client.null_call(), RPC_SUCCESS) << "the connection still serves";
  }
}

TEST_F(Transport, OversizedRecordClosesOnlyItsConnection) {
  const int bystander = connect();
  ASSERT_TRUE(send_all(bystander, null_record(1)));
  ASSERT_TRUE(read_record(bystander));
  const int oversized = connect();
  // 64 MiB in full, then one more fragment: refused at that fragment's header.
  std::string first = xdr_word(64u << 20);
  ASSERT_TRUE(send_all(oversized, first));
  ASSERT_TRUE(send_all(oversized, std::string(64u << 20, 'o')));
  ASSERT_TRUE(send_all(oversized, xdr_word(0x80000000u | 1) + "o"));
  EXPECT_TRUE(peer_closes(oversized));
  ASSERT_TRUE(send_all(bystander, null_record(2)));
  auto reply = read_record(bystander);
  ASSERT_TRUE(reply);
  EXPECT_EQ(parse_reply(*reply)->xid, 2u);
  EXPECT_NE(server_.err().find("a record longer than 67108864 bytes"), std::string::npos) << server_.err();
}

TEST_F(Transport, CallHeaderIsAnsweredAsTheRuntimeAnswersIt) {
  struct Case {
    const char* label;
    CallFields call;
    uint32_t reply_stat, stat, low, high, auth;
  } cases[] = {
      {"null procedure", call_fields(1), MSG_ACCEPTED, SUCCESS, 0, 0, 0},
      {"version 2", call_fields(2, [](CallFields& c) { c.version = 2; }), MSG_ACCEPTED, PROG_MISMATCH, 1, 1, 0},
      {"version 0", call_fields(3, [](CallFields& c) { c.version = 0; }), MSG_ACCEPTED, PROG_MISMATCH, 1, 1, 0},
      {"another program", call_fields(4, [](CallFields& c) { c.program = 351458; }), MSG_ACCEPTED, PROG_UNAVAIL, 0, 0, 0},
      {"procedure 39", call_fields(5, [](CallFields& c) { c.procedure = 39; }), MSG_ACCEPTED, PROC_UNAVAIL, 0, 0, 0},
      {"RPC version 3", call_fields(6, [](CallFields& c) { c.rpc_version = 3; }), MSG_DENIED, RPC_MISMATCH, 2, 2, 0},
      {"AUTH_SYS",
       call_fields(7,
            [](CallFields& c) {
              c.credential_flavor = AUTH_SYS;
              c.credential = auth_sys_credential("host", 1000, 1000, 3);
            }),
       MSG_ACCEPTED, SUCCESS, 0, 0, 0},
      {"AUTH_SYS, 17 groups",
       call_fields(8,
            [](CallFields& c) {
              c.credential_flavor = AUTH_SYS;
              c.credential = auth_sys_credential("host", 0, 0, 17);
            }),
       MSG_DENIED, AUTH_ERROR, 0, 0, AUTH_BADCRED},
      {"AUTH_SYS, cut short",
       call_fields(9,
            [](CallFields& c) {
              c.credential_flavor = AUTH_SYS;
              c.credential = xdr_word(1);
            }),
       MSG_DENIED, AUTH_ERROR, 0, 0, AUTH_BADCRED},
      {"unknown flavor", call_fields(10, [](CallFields& c) { c.credential_flavor = 99; }), MSG_DENIED, AUTH_ERROR, 0, 0,
       AUTH_REJECTEDCRED},
  };
  const int fd = connect();
  for (const Case& c : cases) {
    ASSERT_TRUE(send_all(fd, as_record(call_message(c.call)))) << c.label;
    auto record = read_record(fd);
    ASSERT_TRUE(record) << c.label;
    auto reply = parse_reply(*record);
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->xid, c.call.xid) << c.label;
    EXPECT_EQ(reply->reply_stat, c.reply_stat) << c.label;
    EXPECT_EQ(reply->stat, c.stat) << c.label;
    EXPECT_EQ(reply->low, c.low) << c.label;
    EXPECT_EQ(reply->high, c.high) << c.label;
    EXPECT_EQ(reply->auth, c.auth) << c.label;
  }
}

TEST_F(Transport, RpcinfoStillFindsTheProgram) {
  FILE* pipe = popen("rpcinfo -t localhost 351457 1 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  std::string out;
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  pclose(pipe);
  EXPECT_EQ(out, "program 351457 version 1 ready and waiting\n");
}

TEST_F(Transport, ClientThatLeavesBeforeItsReplyLeavesTheServerServing) {
  for (int linger_reset : {0, 1}) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    // A long call, so that the client is gone while the server still reads it.
    ASSERT_TRUE(send_all(fd, as_record(call_message(call_fields(3, [](CallFields& c) { c.arguments = std::string(4 << 20, 'g'); })),
                                       65536)));
    if (linger_reset) {
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    expect_others_served(linger_reset ? "after a reset" : "after a close", 3);
  }
  EXPECT_TRUE(server_.running());
}

TEST_F(Transport, TwoThousandConnectionsAtOnce) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, 2100u) << "this host allows too few descriptors for the test";
  constexpr int kConnections = 2000;
  for (int i = 0; i < kConnections; ++i) ASSERT_GE(connect(), 0) << "connection " << i;
  expect_others_served("beside 2,000 idle connections");
  // Then every one of them calls at once.
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(send_all(fds_[i], null_record(1000 + i)));
  for (int i = 0; i < kConnections; ++i) {
    auto reply = read_record(fds_[i]);
    ASSERT_TRUE(reply) << "connection " << i;
    EXPECT_EQ(parse_reply(*reply)->xid, static_cast<uint32_t>(1000 + i));
  }
}

// A put of a hundred bytes at an offset of a gibibyte or near 2^32 would
// make the store build a record of that size while every client waits; it
// is refused before any of it is built, and the server goes on serving.
TEST_F(Transport, PartialPutFarPastTheRecordLimitIsRefusedAndTheServerServesOn) {
  WireClient client;
  ASSERT_TRUE(client.ok());
  const WireClient::Made env = client.env_create();
  ASSERT_EQ(env.status, 0);
  ASSERT_EQ(client.env_open(env.id, "one"), 0);
  const int32_t db = client.open_db(env.id, "partial.db", KDB_BTREE);
  const uint32_t offsets[] = {1u << 30, 0xffffff00u};
  for (uint32_t doff : offsets) {
    std::string key = "k", data(100, 'd');
    __db_put_msg m{};
    m.db_id = db;
    m.key = {static_cast<u_int>(key.size()), key.data()};
    m.data = {static_cast<u_int>(data.size()), data.data()};
    m.data_flags = KDB_DBT_PARTIAL;
    m.data_doff = doff;
    const int status = client.call(DB_PROC_DB_PUT, xdr___db_put_msg, m, xdr___db_put_reply,
                                   [](const __db_put_reply& r) { return r.status; });
    EXPECT_EQ(status, EINVAL) << "offset " << doff;
  }
  EXPECT_EQ(client.db_get(db, 0, "k").status, KDB_NOTFOUND) << "nothing was stored";
  EXPECT_EQ(client.db_put(db, 0, "k", "v").status, 0);
  EXPECT_EQ(client.db_get(db, 0, "k").data, "v");
  expect_others_served("after the refused puts");
}

}  // namespace
}  // namespace kestrune::test
