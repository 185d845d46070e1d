// The transport with I/O threads, driven turn by turn from this thread:
// every call is served once, here, and answered in order on its
// connection; a held reply waits while other connections are answered; a
// peer that goes away in the middle of its replies is closed and counted.
#include <gtest/gtest.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codec.h"
#include "raw_rpc.h"
#include "record_marking.h"
#include "transport/rpc_transport.h"

namespace kestrune::test {
namespace {

constexpr uint32_t kEcho = 1;         // replies with its word
constexpr uint32_t kHeldEcho = 2;     // the same, held for the ticket that is its word
constexpr uint32_t kManyReplies = 3;  // 80 replies of 900 bytes through a small send buffer
constexpr size_t kThreads = 2;

std::thread::id loop_thread;
bool off_loop_thread = false;  // a dispatch or hook ran on another thread
void note_thread() {
  if (std::this_thread::get_id() != loop_thread) off_loop_thread = true;
}

struct Served {
  int fd;
  uint32_t word;
};
std::vector<Served> served;
std::set<uint64_t> unsettled;
size_t opened = 0;
size_t closed = 0;

bool_t long_reply(XDR* xdrs, void*) {
  static std::string bytes(900, 'x');
  char* data = bytes.data();
  u_int length = static_cast<u_int>(bytes.size());
  return xdr_bytes(xdrs, &data, &length, length);
}

void dispatch(svc_req* request, SVCXPRT* xprt) {
  note_thread();
  u_int word = 0;
  if (request->rq_proc == kManyReplies) {
    const int size = 4096;
    (void)setsockopt(xprt->xp_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    for (int i = 0; i < 80; ++i) (void)svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(long_reply), nullptr);
    return;
  }
  if (!svc_getargs(xprt, codec_of(xdr_u_int), reinterpret_cast<caddr_t>(&word))) {
    svcerr_decode(xprt);
    return;
  }
  served.push_back({xprt->xp_fd, word});
  if (svc_sendreply(xprt, codec_of(xdr_u_int), reinterpret_cast<caddr_t>(&word)) && request->rq_proc == kHeldEcho) {
    transport_hold_reply(xprt, word);
  }
}

TransportHooks hooks() {
  TransportHooks h;
  h.connection_opened = [] {
    note_thread();
    ++opened;
  };
  h.connections_closed = [](size_t count) {
    note_thread();
    closed += count;
  };
  h.end_of_turn = note_thread;
  h.ticket_settled = [](uint64_t ticket, int* status) {
    note_thread();
    *status = 0;
    return unsettled.count(ticket) == 0;
  };
  h.peer_changed = [](const PeerIdentity*, const PeerIdentity*) { note_thread(); };
  return h;
}

std::string call(uint32_t xid, uint32_t word, uint32_t procedure = kEcho) {
  CallFields fields;
  fields.xid = xid;
  fields.procedure = procedure;
  fields.arguments = xdr_word(word);
  return as_record(call_message(fields));
}

TransportLimits limits() {
  TransportLimits l;
  l.calls_per_turn = 3;
  return l;
}

class IoThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_thread = std::this_thread::get_id();
    off_loop_thread = false;
    served.clear();
    unsettled.clear();
    opened = closed = 0;
    ASSERT_EQ(transport_.use_io_threads(kThreads), 0);
    ASSERT_EQ(transport_.listen(), 0);
    // A connection beside those of each test, idle unless it says so.
    bystander_ = connect();
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    EXPECT_FALSE(off_loop_thread) << "a dispatch routine or hook ran off the loop's thread";
  }
  int connect() {
    const int fd = connect_loopback(transport_.port());
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    const size_t before = transport_.connection_count();
    turn_until([&] { return transport_.connection_count() > before; });
    return fd;
  }
  template <typename Done>
  bool turn_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      EXPECT_EQ(transport_.run_once(10), 0);
    }
    return true;
  }
  // The next reply on fd while the loop turns; nullopt when none comes.
  std::optional<Reply> reply_on(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string& bytes = received_[fd];
    std::optional<Reply> reply;
    turn_until(
        [&] {
          char buffer[4096];
          ssize_t got;
          while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            bytes.append(buffer, static_cast<size_t>(got));
          RecordExtent extent;
          if (scan_record(bytes.data(), bytes.size(), SIZE_MAX, &extent) != RecordScan::kComplete) return got == 0;
          std::string record(extent.length, '\0');
          gather_record(bytes.data(), extent, record.data());
          bytes.erase(0, extent.end);
          reply = parse_reply(record);
          return true;
        },
        limit);
    return reply;
  }
  // True when something waits to be read on fd now.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  ServiceProgram program_{351457, 1, dispatch};
  RpcTransport transport_{program_, limits(), hooks()};
  std::vector<int> fds_;
  std::map<int, std::string> received_;
  int bystander_ = -1;
};

// Connections spread over the threads, each with many calls in flight (more than a turn serves): each call is
// served exactly once, on this thread, in its connection's order, and
// answered in that order.
TEST_F(IoThreads, EveryCallIsServedOnceInOrderAndOnlyOnTheLoopsThread) {
  constexpr uint32_t kConnections = 6;
  constexpr uint32_t kCalls = 40;
  std::vector<int> clients{bystander_};
  for (uint32_t c = 1; c < kConnections; ++c) clients.push_back(connect());
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t c = 0; c < kConnections; ++c) {
      std::string calls;
      for (uint32_t i = 0; i < kCalls / 2; ++i) {
        const uint32_t n = round * (kCalls / 2) + i;
        calls += call(n + 1, c * 1000 + n);
      }
      ASSERT_TRUE(send_all(clients[c], calls));
    }
  }
  for (uint32_t c = 0; c < kConnections; ++c) {
    for (uint32_t n = 0; n < kCalls; ++n) {
      const auto reply = reply_on(clients[c]);
      ASSERT_TRUE(reply) << "connection " << c << " call " << n;
      EXPECT_EQ(reply->xid, n + 1);
      EXPECT_EQ(reply->results, xdr_word(c * 1000 + n));
    }
  }
  ASSERT_EQ(served.size(), size_t{kConnections * kCalls});
  std::map<uint32_t, std::vector<uint32_t>> by_connection;
  for (const Served& s : served) by_connection[s.word / 1000].push_back(s.word % 1000);
  for (uint32_t c = 0; c < kConnections; ++c) {
    std::vector<uint32_t> expected;
    for (uint32_t n = 0; n < kCalls; ++n) expected.push_back(n);
    EXPECT_EQ(by_connection[c], expected) << "connection " << c << ": served once each, in order";
  }
  EXPECT_EQ(opened, size_t{kConnections});
}

// A connection that is the only one served for a while moves from its
// thread to the loop, and back to a thread when another takes its place;
// once all are busy side by side, none of the calls is lost or served
// twice across the moves, and each connection's replies keep their order.
TEST_F(IoThreads, ConnectionsMovedBetweenAThreadAndTheLoopAreServedOnceEach) {
  const int first = connect();
  const int second = connect();
  const std::vector<int> clients{first, second, bystander_};
  std::map<int, uint32_t> next;  // word of the next call, by client
  std::map<int, std::vector<uint32_t>> sent;
  for (size_t c = 0; c < clients.size(); ++c) next[clients[c]] = static_cast<uint32_t>(c * 10000);
  auto one_at_a_time = [&](int fd, int calls) {
    for (int i = 0; i < calls; ++i) {
      const uint32_t word = next[fd]++;
      ASSERT_TRUE(send_all(fd, call(word + 1, word)));
      sent[fd].push_back(word);
      const auto reply = reply_on(fd);
      ASSERT_TRUE(reply) << word;
      EXPECT_EQ(reply->results, xdr_word(word));
    }
  };
  // Alone, one call in flight at a time: each in turn is the only
  // connection served, long enough to move to the loop.
  one_at_a_time(first, 100);
  one_at_a_time(second, 100);
  one_at_a_time(first, 100);
  // Then all of them busy side by side, several calls in flight each.
  for (int round = 0; round < 20; ++round) {
    for (const int fd : clients) {
      std::string calls;
      for (int i = 0; i < 3; ++i) {
        const uint32_t word = next[fd]++;
        calls += call(word + 1, word);
        sent[fd].push_back(word);
      }
      ASSERT_TRUE(send_all(fd, calls));
    }
    for (const int fd : clients) {
      for (int i = 0; i < 3; ++i) {
        const auto reply = reply_on(fd);
        ASSERT_TRUE(reply) << round;
        EXPECT_EQ(reply->results, xdr_word(sent[fd][sent[fd].size() - 3 + static_cast<size_t>(i)]));
      }
    }
  }
  std::map<int, std::vector<uint32_t>> served_by;
  for (const Served& s : served) served_by[s.fd].push_back(s.word);
  size_t total = 0;
  for (const auto& [fd, words] : served_by) {
    total += words.size();
    ASSERT_EQ(words.empty() ? 0 : words.front() / 10000, words.empty() ? 0 : words.back() / 10000);
  }
  EXPECT_EQ(total, sent[first].size() + sent[second].size() + sent[bystander_].size());
  for (const auto& [fd, words] : served_by) {
    EXPECT_EQ(words, sent[clients[words.front() / 10000]]) << "each call of a connection once, in order";
  }
}

// A held reply waits with those behind it, over as many turns as its ticket
// takes, while another connection's calls are answered turn after turn; the
// reply in front of it leaves at once.
TEST_F(IoThreads, HeldReplyWaitsWhileOtherConnectionsAreAnsweredAcrossTurns) {
  const int holder = connect();
  const int other = connect();
  unsettled.insert(77);
  ASSERT_TRUE(send_all(holder, call(1, 5) + call(2, 77, kHeldEcho) + call(3, 6)));
  auto reply = reply_on(holder);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->xid, 1u) << "the reply in front of the held one";
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(send_all(other, call(10 + i, 100 + i)));
    reply = reply_on(other);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->xid, 10 + i);
    EXPECT_EQ(reply->results, xdr_word(100 + i));
    EXPECT_FALSE(readable(holder)) << "a reply left behind the held one";
  }
  // A call sent while the reply is held is answered behind it.
  ASSERT_TRUE(send_all(holder, call(4, 7)));
  for (int i = 0; i < 20; ++i) transport_.run_once(1);
  EXPECT_FALSE(readable(holder));
  unsettled.clear();
  for (uint32_t xid : {2u, 3u, 4u}) {
    reply = reply_on(holder);
    ASSERT_TRUE(reply) << xid;
    EXPECT_EQ(reply->xid, xid);
  }
}

// A client that stops reading and resets its connection while its replies
// are still going out: the connection closes, the loop is told, and others
// are served on.
TEST_F(IoThreads, PeerGoneInTheMiddleOfItsRepliesIsClosedAndCounted) {
  const int gone = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(gone, 0);
  const int window = 4096;
  ASSERT_EQ(setsockopt(gone, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(transport_.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(gone, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(turn_until([&] { return transport_.connection_count() == 2; }));
  ASSERT_TRUE(send_all(gone, call(1, 0, kManyReplies)));
  // Some of the replies arrive; the rest wait for a window that never opens.
  ASSERT_TRUE(turn_until([&] { return readable(gone); }));
  for (int i = 0; i < 20; ++i) transport_.run_once(1);
  const linger reset{1, 0};
  ASSERT_EQ(setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(gone);
  EXPECT_TRUE(turn_until([&] { return closed == 1 && transport_.connection_count() == 1; }));
  const int next = connect();
  ASSERT_TRUE(send_all(next, call(9, 9)));
  const auto reply = reply_on(next);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->xid, 9u);
}

}  // namespace
}  // namespace kestrune::test
