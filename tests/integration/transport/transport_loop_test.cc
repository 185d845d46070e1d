// The transport in this process, with a recording dispatch routine and
// small limits, driven turn by turn: the order in which calls are served,
// the end of each turn, records assembled from fragments, the limits that
// close a connection, and what happens to a reply that cannot go out.
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <err.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <new>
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

constexpr uint32_t kEcho = 1;         // decodes one word and replies with it
constexpr uint32_t kHugeReply = 2;    // replies with more than max_reply_bytes
constexpr uint32_t kPeerGone = 3;     // shuts the socket for writing, then replies
constexpr uint32_t kLongReply = 4;    // replies with kLongReplyBytes, within max_reply_bytes
constexpr size_t kLongReplyBytes = 900;
constexpr uint32_t kAllocationFails = 5;  // decodes as the runtime's xdr_bytes does when calloc fails
constexpr uint32_t kManyReplies = 6;      // answers with kManyReplyCount long replies at once
constexpr int kManyReplyCount = 80;
constexpr uint32_t kHeldEcho = 7;  // echoes its word and holds that reply's status, tagged with the word
constexpr uint32_t kHeldEchoWithoutMemory = 8;  // the same, with operator new failing while it holds
constexpr int kHeldTagFails = 5;                // what ticket_settled answers for odd tags

// While set, operator new fails: memory running out at one precise point.
bool new_fails = false;

// What the end_of_turn hook saw: how often it ran; how many calls had been
// served when it ran, once for each turn that served any; and whether a
// reply of a turn had already reached one of the watched clients by then.
size_t turn_ends = 0;
std::vector<size_t> served_at_turn_end;
std::vector<int> watched_clients;
bool reply_before_turn_end = false;

struct Served {
  int fd;
  uint32_t procedure;
  uint32_t word;
};
std::vector<Served> served;
std::vector<bool_t> sendreply_results;

bool_t bytes_codec(XDR* xdrs, size_t n) {
  static std::string bytes(8192, 'x');
  char* data = bytes.data();
  u_int length = static_cast<u_int>(n);
  return xdr_bytes(xdrs, &data, &length, length);
}
bool_t huge_reply_codec(XDR* xdrs, void*) { return bytes_codec(xdrs, 8192); }
bool_t long_reply_codec(XDR* xdrs, void*) { return bytes_codec(xdrs, kLongReplyBytes); }

// What the runtime's xdr_bytes does when the allocation for the length it
// has just decoded fails. A length other than 8 makes the message longer.
bool_t allocation_fails_codec(XDR* xdrs, void* length) {
  if (!xdr_u_int(xdrs, static_cast<u_int*>(length))) return FALSE;
  errno = ENOMEM;
  const u_int n = *static_cast<u_int*>(length);
  if (n == 8) {
    warnx("xdr_bytes: out of memory");
  } else {
    warnx("xdr_bytes: out of memory for a record of %u bytes", n);
  }
  return FALSE;
}

int held_status_of(uint64_t tag) { return tag % 2 == 1 ? kHeldTagFails : 0; }
// Tickets that ticket_settled says are not settled yet.
std::set<uint64_t> unsettled_tickets;
bool held_ticket_settled(uint64_t ticket, int* status) {
  if (unsettled_tickets.count(ticket) != 0) return false;
  *status = held_status_of(ticket);
  return true;
}

void recording_dispatch(svc_req* request, SVCXPRT* xprt) {
  u_int word = 0;
  if (request->rq_proc == kAllocationFails) {
    if (!svc_getargs(xprt, reinterpret_cast<xdrproc_t>(allocation_fails_codec), reinterpret_cast<caddr_t>(&word))) {
      svcerr_decode(xprt);
    }
    return;
  }
  const bool held = request->rq_proc == kHeldEcho || request->rq_proc == kHeldEchoWithoutMemory;
  if ((request->rq_proc == kEcho || held) && !svc_getargs(xprt, codec_of(xdr_u_int), reinterpret_cast<caddr_t>(&word))) {
    svcerr_decode(xprt);
    return;
  }
  served.push_back({xprt->xp_fd, request->rq_proc, word});
  bool_t sent = FALSE;
  switch (request->rq_proc) {
    case kHugeReply:
      sent = svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(huge_reply_codec), nullptr);
      break;
    case kLongReply: {
      // A small send buffer of fixed size, so that the kernel holds few
      // of the replies and the rest wait in the transport.
      const int size = 4096;
      (void)setsockopt(xprt->xp_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      sent = svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(long_reply_codec), nullptr);
      break;
    }
    case kManyReplies: {
      const int size = 4096;
      (void)setsockopt(xprt->xp_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      sent = TRUE;
      for (int i = 0; i < kManyReplyCount; ++i) {
        sent = sent && svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(long_reply_codec), nullptr);
      }
      break;
    }
    case kPeerGone:
      ::shutdown(xprt->xp_fd, SHUT_WR);
      sent = svc_sendreply(xprt, void_codec(), nullptr);
      break;
    default:
      sent = svc_sendreply(xprt, codec_of(xdr_u_int), reinterpret_cast<caddr_t>(&word));
      break;
  }
  sendreply_results.push_back(sent);
  if (!sent) svcerr_systemerr(xprt);
  if (sent && held) {
    new_fails = request->rq_proc == kHeldEchoWithoutMemory;
    transport_hold_reply(xprt, word);
    new_fails = false;
  }
}

void note_end_of_turn() {
  ++turn_ends;
  const size_t before = served_at_turn_end.empty() ? 0 : served_at_turn_end.back();
  if (served.size() == before) return;
  served_at_turn_end.push_back(served.size());
  for (int fd : watched_clients) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) reply_before_turn_end = true;
  }
}

// While more than `served` calls are wanted in a turn, the gather_us hook
// asks to wait until gather_deadline.
size_t gather_wanted = 0;
std::chrono::steady_clock::time_point gather_deadline;
int64_t gather_hook() {
  if (served.size() - (served_at_turn_end.empty() ? 0 : served_at_turn_end.back()) >= gather_wanted) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(gather_deadline - std::chrono::steady_clock::now());
  return std::max<int64_t>(left.count(), 0);
}

TransportHooks recording_hooks() {
  TransportHooks hooks;
  hooks.end_of_turn = note_end_of_turn;
  hooks.gather_us = gather_hook;
  hooks.ticket_settled = held_ticket_settled;
  return hooks;
}

std::string echo_call(uint32_t xid, uint32_t word, uint32_t procedure = kEcho) {
  CallFields call;
  call.xid = xid;
  call.procedure = procedure;
  call.arguments = xdr_word(word);
  return call_message(call);
}

TransportLimits small_limits() {
  TransportLimits limits;
  limits.max_record_bytes = 4096;
  limits.max_reply_bytes = 1024;
  limits.record_assembly_ms = 300;
  limits.pause_reading_bytes = 4096;
  limits.keep_buffer_bytes = 256;
  limits.record_budget_bytes = 3 * 4096;
  limits.calls_per_turn = 3;
  return limits;
}

class TransportLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    served.clear();
    sendreply_results.clear();
    turn_ends = 0;
    served_at_turn_end.clear();
    watched_clients.clear();
    reply_before_turn_end = false;
    gather_wanted = 0;
    unsettled_tickets.clear();
    ASSERT_EQ(transport_.listen(), 0);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  // Connects a client and turns the loop until the transport accepted it.
  int connect() {
    const int fd = connect_loopback(transport_.port());
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    const size_t before = transport_.connection_count();
    turn_until([&] { return transport_.connection_count() > before; });
    return fd;
  }
  template <typename Done>
  bool turn_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      EXPECT_EQ(transport_.run_once(10), 0);
    }
    return true;
  }
  // The next reply on `fd`. The loop turns while the reply arrives, as it
  // would for a client in a process of its own: a turn's replies leave in
  // one write, which the socket may cut anywhere, even inside a record.
  std::optional<Reply> reply_on(int fd) {
    std::string& bytes = received_[fd];
    std::optional<Reply> reply;
    turn_until([&] {
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) bytes.append(buffer, static_cast<size_t>(got));
      auto record = take_record(&bytes);
      if (!record) return got == 0;  // the peer closed it: no reply will come
      reply = parse_reply(*record);
      return true;
    });
    return reply;
  }
  // Takes the first whole record off the front of `bytes`, if there is one.
  static std::optional<std::string> take_record(std::string* bytes) {
    RecordExtent extent;
    if (scan_record(bytes->data(), bytes->size(), SIZE_MAX, &extent) != RecordScan::kComplete) return std::nullopt;
    std::string record(extent.length, '\0');
    gather_record(bytes->data(), extent, record.data());
    bytes->erase(0, extent.end);
    return record;
  }
  // Connects a client with a small receive window, so that its socket soon
  // takes no more replies (the server's side is made small by the
  // procedures that send long replies), and turns the loop until the
  // transport accepted it; -1 on failure.
  int connect_with_small_window() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    fds_.push_back(fd);
    const int window = 4096;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(transport_.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return -1;
    }
    const size_t before = transport_.connection_count();
    return turn_until([&] { return transport_.connection_count() > before; }) ? fd : -1;
  }
  // True once the peer closed `fd`; reads and drops what arrived before.
  static bool closes_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    return peer_closes(fd, std::chrono::seconds(1));
  }

  ServiceProgram program_{351457, 1, recording_dispatch};
  RpcTransport transport_{program_, small_limits(), recording_hooks()};
  std::vector<int> fds_;
  std::map<int, std::string> received_;  // bytes of replies not yet taken, by descriptor
};

TEST_F(TransportLoop, PipelinedCallsAreServedABoundedNumberPerConnectionPerTurnAndAnsweredInOrder) {
  const int a = connect();
  const int b = connect();
  std::string from_a, from_b;
  for (uint32_t i = 1; i <= 5; ++i) from_a += as_record(echo_call(i, 100 + i));
  for (uint32_t i = 1; i <= 4; ++i) from_b += as_record(echo_call(10 + i, 200 + i));
  ASSERT_TRUE(send_all(a, from_a));
  ASSERT_TRUE(send_all(b, from_b));
  ASSERT_TRUE(turn_until([] { return served.size() == 9; }));
  for (bool_t r : sendreply_results) EXPECT_TRUE(r);
  std::vector<uint32_t> order;
  for (const Served& s : served) order.push_back(s.word);
  // Both arrived before the first turn: each turn serves up to three calls
  // (calls_per_turn) of each, a first.
  EXPECT_EQ(order, (std::vector<uint32_t>{101, 102, 103, 201, 202, 203, 104, 105, 204}));
  EXPECT_EQ(served_at_turn_end, (std::vector<size_t>{6, 9})) << "the calls served by the end of each turn";
  for (uint32_t i = 1; i <= 5; ++i) {
    auto reply = reply_on(a);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->xid, i);
    EXPECT_EQ(reply->results, xdr_word(100 + i));
  }
  for (uint32_t i = 1; i <= 4; ++i) {
    auto reply = reply_on(b);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->xid, 10 + i);
  }
}

// The program's end_of_turn hook runs once at the end of every turn: in
// one that served calls, after all of them and before any reply leaves.
TEST_F(TransportLoop, EndOfTurnRunsAfterTheTurnsCallsAndBeforeAnyOfTheirReplies) {
  const int a = connect();
  const int b = connect();
  watched_clients = {a, b};
  ASSERT_TRUE(send_all(a, as_record(echo_call(1, 1)) + as_record(echo_call(2, 2))));
  ASSERT_TRUE(send_all(b, as_record(echo_call(3, 3))));
  ASSERT_TRUE(turn_until([] { return served.size() == 3; }));
  EXPECT_EQ(served_at_turn_end, std::vector<size_t>{3});
  EXPECT_FALSE(reply_before_turn_end) << "a reply reached its client before the end of the turn";
  for (uint32_t xid : {1u, 2u}) {
    auto reply = reply_on(a);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->xid, xid);
  }
  auto reply = reply_on(b);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->xid, 3u);
  const size_t ends = turn_ends;
  for (int i = 0; i < 3; ++i) transport_.run_once(0);
  EXPECT_EQ(turn_ends, ends + 3) << "turns that serve nothing end too";
}

// While the gather_us hook asks for it, a turn waits for further calls and
// serves them before its end: calls sent while it waits share the turn, and
// none of its replies leaves before the end.
TEST_F(TransportLoop, TurnServesTheCallsThatArriveWhileTheGatherHookAsksToWait) {
  const int a = connect();
  const int b = connect();
  watched_clients = {a, b};
  gather_wanted = 2;
  gather_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(send_all(a, as_record(echo_call(1, 1))));
  std::thread late([b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_all(b, as_record(echo_call(2, 2)));
  });
  ASSERT_TRUE(turn_until([] { return served.size() == 2; }));
  late.join();
  EXPECT_EQ(served_at_turn_end, std::vector<size_t>{2}) << "both calls in one turn";
  EXPECT_FALSE(reply_before_turn_end);
  auto reply = reply_on(a);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->xid, 1u);
  reply = reply_on(b);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->xid, 2u);

  // A wait that runs out ends the turn with what it has.
  gather_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  ASSERT_TRUE(send_all(a, as_record(echo_call(3, 3))));
  ASSERT_TRUE(turn_until([] { return served.size() == 3; }));
  EXPECT_EQ(served_at_turn_end, (std::vector<size_t>{2, 3}));
  reply = reply_on(a);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->xid, 3u);
}

TEST_F(TransportLoop, RecordsAreAssembledFromAnyFragments) {
  const int fd = connect();
  const std::string message = echo_call(7, 0xfeedbeef);
  struct Case {
    const char* label;
    std::string record;
  } cases[] = {
      {"one fragment", as_record(message)},
      {"one byte per fragment", as_record(message, 1)},
      {"fragments of 3", as_record(message, 3)},
      {"empty fragments between", xdr_word(0) + xdr_word(10) + message.substr(0, 10) + xdr_word(0) +
                                      xdr_word(0x80000000u | static_cast<uint32_t>(message.size() - 10)) +
                                      message.substr(10)},
  };
  for (const Case& c : cases) {
    // Sent in pieces too, so a fragment header arrives split.
    for (size_t at = 0; at < c.record.size(); at += 5) {
      ASSERT_TRUE(send_all(fd, c.record.substr(at, 5)));
      transport_.run_once(0);
    }
    auto reply = reply_on(fd);
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->stat, 0u) << c.label;
    EXPECT_EQ(reply->results, xdr_word(0xfeedbeef)) << c.label;
  }
}

TEST_F(TransportLoop, OversizedRecordClosesOnlyItsConnection) {
  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"one fragment over the limit", xdr_word(0x80000000u | 4097) + std::string(16, 'x')},
      {"fragments adding up past it", xdr_word(4000) + std::string(4000, 'x') + xdr_word(0x80000000u | 97)},
  };
  const int bystander = connect();
  for (const Case& c : cases) {
    const int fd = connect();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(send_all(fd, c.bytes));
    bool closed = false;
    turn_until([&] { return closed = closes_now(fd); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed) << c.label;
    EXPECT_NE(err.find("a record longer than 4096 bytes"), std::string::npos) << c.label << ": " << err;
    ASSERT_TRUE(send_all(bystander, as_record(echo_call(9, 9))));
    auto reply = reply_on(bystander);
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->xid, 9u) << c.label;
  }
}

TEST_F(TransportLoop, RecordLeftIncompleteTooLongClosesItsConnection) {
  const int stalled = connect();
  const int fine = connect();
  const std::string record = as_record(echo_call(3, 3));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(send_all(stalled, record.substr(0, record.size() / 2)));
  // An idle connection between records is no stall.
  bool closed = false;
  turn_until([&] { return closed = closes_now(stalled); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_NE(err.find("a record still incomplete after 300 ms"), std::string::npos) << err;
  ASSERT_TRUE(send_all(fine, as_record(echo_call(4, 4))));
  auto reply = reply_on(fine);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->xid, 4u);
}

// A call whose record takes `bytes` bytes (up to max_record_bytes), of
// which echo decodes only the first word.
std::string long_echo_record(uint32_t xid, size_t bytes) {
  CallFields call;
  call.xid = xid;
  call.procedure = kEcho;
  call.arguments = xdr_word(xid);
  const std::string head = call_message(call);
  return as_record(head + std::string(bytes - head.size(), 'p'));
}

// Three half-sent records of 4000 bytes hold the budget (each buffer has
// grown to 4096): a fourth that would grow past it closes its connection,
// small calls are served all the while, and once a held record completes,
// a new large one is taken again.
TEST_F(TransportLoop, HalfSentRecordsShareOneBudgetAndTheOneThatWouldExceedItIsClosed) {
  const int small = connect();
  const std::string record[] = {long_echo_record(1, 4000), long_echo_record(2, 4000), long_echo_record(3, 4000),
                                long_echo_record(4, 4000)};
  int holder[3];
  for (int i = 0; i < 3; ++i) {
    holder[i] = connect();
    ASSERT_TRUE(send_all(holder[i], record[i].substr(0, 3000)));
  }
  ASSERT_TRUE(turn_until([&] { return transport_.record_bytes_charged() == 3 * 4096; }));

  const int newcomer = connect();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(send_all(newcomer, record[3].substr(0, 3000)));
  bool closed = false;
  turn_until([&] { return closed = closes_now(newcomer); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_NE(err.find("from 127.0.0.1 port"), std::string::npos) << err;
  EXPECT_NE(err.find("past 12288 bytes"), std::string::npos) << err;
  EXPECT_EQ(transport_.record_bytes_charged(), 3 * 4096u) << "the refused record held nothing";

  for (uint32_t xid = 10; xid < 13; ++xid) {
    ASSERT_TRUE(send_all(small, as_record(echo_call(xid, xid))));
    auto reply = reply_on(small);
    ASSERT_TRUE(reply) << "small call " << xid << " while the budget is spent";
    EXPECT_EQ(reply->results, xdr_word(xid));
  }

  ASSERT_TRUE(send_all(holder[0], record[0].substr(3000)));
  auto first = reply_on(holder[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->results, xdr_word(1));
  const int later = connect();
  ASSERT_TRUE(send_all(later, long_echo_record(5, 4000)));
  auto fifth = reply_on(later);
  ASSERT_TRUE(fifth) << "the budget a finished record held serves the next";
  EXPECT_EQ(fifth->results, xdr_word(5));

  ::close(holder[1]);
  ::close(holder[2]);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), holder[1]), fds_.end());
  fds_.erase(std::remove(fds_.begin(), fds_.end(), holder[2]), fds_.end());
  EXPECT_TRUE(turn_until([&] { return transport_.record_bytes_charged() == 0; }))
      << "closed connections give their records' share back";
}

// A sound call whose arguments cannot be decoded for lack of memory is the
// server's failure, not the client's: SYSTEM_ERR, and a line that names
// the peer in place of the runtime's bare one. A length the record cannot
// hold stays garbage even when its allocation is what failed.
TEST_F(TransportLoop, ArgumentsUndecodableForLackOfMemoryAnswerSystemErrAndNameThePeer) {
  const int fd = connect();
  struct Case {
    const char* label;
    uint32_t procedure;
    std::string arguments;
    uint32_t stat;
    bool reported;
  } cases[] = {
      {"a length the record holds", kAllocationFails, xdr_word(8) + std::string(8, 'a'), SYSTEM_ERR, true},
      {"a length past the record's end", kAllocationFails, xdr_word(9) + std::string(8, 'a'), GARBAGE_ARGS, false},
      {"arguments cut short", kEcho, "", GARBAGE_ARGS, false},
  };
  for (const Case& c : cases) {
    CallFields call;
    call.xid = c.procedure;
    call.procedure = c.procedure;
    call.arguments = c.arguments;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(send_all(fd, as_record(call_message(call)))) << c.label;
    auto reply = reply_on(fd);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->reply_stat, 0u) << c.label;
    EXPECT_EQ(reply->stat, c.stat) << c.label;
    if (c.reported) {
      EXPECT_NE(err.find("answering SYSTEM_ERR to a call from 127.0.0.1 port "), std::string::npos) << err;
      EXPECT_NE(err.find("out of memory decoding its arguments (xdr_bytes: out of memory)"), std::string::npos)
          << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line, the runtime's own folded into it: " << err;
    } else {
      EXPECT_EQ(err, "") << c.label;
    }
  }
  ASSERT_TRUE(send_all(fd, as_record(echo_call(20, 20))));
  auto reply = reply_on(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->results, xdr_word(20)) << "the connection serves on";
}

// Each report names the runtime's message of its own call: never one that
// an earlier call printed, longer or not, with sound calls between.
TEST_F(TransportLoop, EachUndecodableCallReportsItsOwnRuntimeMessage) {
  const int fd = connect();
  struct Case {
    u_int length;
    const char* message;  // empty: a sound call, nothing reported
  } cases[] = {
      {4, "(xdr_bytes: out of memory for a record of 4 bytes)"},
      {8, "(xdr_bytes: out of memory)"},
      {0, ""},
      {0, ""},
      {8, "(xdr_bytes: out of memory)"},
      {4, "(xdr_bytes: out of memory for a record of 4 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const bool sound = c.message[0] == '\0';
    CallFields call;
    call.xid = sound ? kEcho : kAllocationFails;
    call.procedure = call.xid;
    call.arguments = sound ? xdr_word(3) : xdr_word(c.length) + std::string(8, 'a');
    testing::internal::CaptureStderr();
    ASSERT_TRUE(send_all(fd, as_record(call_message(call))));
    auto reply = reply_on(fd);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply);
    if (sound) {
      EXPECT_EQ(reply->results, xdr_word(3));
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(reply->stat, static_cast<uint32_t>(SYSTEM_ERR));
    EXPECT_NE(err.find(std::string("out of memory decoding its arguments ") + c.message + "\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

// Calls read in one turn, the last of which closes the connection (a reply
// where a call belongs): the calls before it are still answered.
TEST_F(TransportLoop, CallsBeforeOneThatClosesTheConnectionInTheSameTurnAreStillAnswered) {
  const int fd = connect();
  const std::string not_a_call = as_record(xdr_word(99) + xdr_word(REPLY));
  ASSERT_TRUE(send_all(fd, as_record(echo_call(1, 1)) + as_record(echo_call(2, 2)) + not_a_call));
  for (uint32_t xid : {1u, 2u}) {
    auto reply = reply_on(fd);
    ASSERT_TRUE(reply) << "reply " << xid;
    EXPECT_EQ(reply->xid, xid);
  }
  EXPECT_TRUE(turn_until([&] { return transport_.connection_count() == 0; }));
  EXPECT_EQ(served_at_turn_end, std::vector<size_t>{2}) << "all three came in one turn";
}

// Held replies of calls pipelined on two connections, over more than one
// turn: each is settled by its own tag, whatever was queued around it.
TEST_F(TransportLoop, HeldRepliesOfPipelinedCallsOnSeveralConnectionsAreEachSettledByTheirOwnTag) {
  const int first = connect();
  const int second = connect();
  ASSERT_TRUE(send_all(first, as_record(echo_call(1, 2, kHeldEcho)) + as_record(echo_call(2, 3, kHeldEcho)) +
                                  as_record(echo_call(3, 7)) + as_record(echo_call(4, 9, kHeldEcho)) +
                                  as_record(echo_call(5, 4, kHeldEcho))));
  ASSERT_TRUE(send_all(second, as_record(echo_call(6, 11, kHeldEcho)) + as_record(echo_call(7, 6, kHeldEcho))));
  const std::vector<std::pair<int, std::vector<uint32_t>>> expected = {
      {first, {2, kHeldTagFails, 7, kHeldTagFails, 4}}, {second, {kHeldTagFails, 6}}};
  for (const auto& [fd, words] : expected) {
    for (uint32_t word : words) {
      auto reply = reply_on(fd);
      ASSERT_TRUE(reply);
      ASSERT_GE(reply->results.size(), 4u);
      EXPECT_EQ(reply->results.substr(0, 4), xdr_word(word));
    }
  }
}

// A ticket that settles only some turns after its reply was held: the
// reply waits for it, turn after turn, and so do the replies queued behind
// it on its connection, while another connection's replies go out. Once
// settled, the outcome replaces the held reply's status and both leave in
// order.
TEST_F(TransportLoop, ReplyHeldForATicketSettledTurnsLaterWaitsAndHoldsBackOnlyItsOwnConnection) {
  const int held = connect();
  const int other = connect();
  unsettled_tickets = {21};
  ASSERT_TRUE(send_all(held, as_record(echo_call(1, 21, kHeldEcho)) + as_record(echo_call(2, 8))));
  ASSERT_TRUE(turn_until([] { return served.size() == 2; }));
  ASSERT_TRUE(send_all(other, as_record(echo_call(3, 9))));
  auto passing = reply_on(other);
  ASSERT_TRUE(passing);
  EXPECT_EQ(passing->xid, 3u);
  for (int turn = 0; turn < 5; ++turn) ASSERT_EQ(transport_.run_once(10), 0);
  pollfd p{held, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a reply left before the ticket it waits for settled";
  unsettled_tickets.clear();
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, kHeldTagFails}, {2, 8}};
  for (const auto& [xid, word] : expected) {
    auto reply = reply_on(held);
    ASSERT_TRUE(reply) << "xid " << xid;
    EXPECT_EQ(reply->xid, xid);
    ASSERT_GE(reply->results.size(), 4u);
    EXPECT_EQ(reply->results.substr(0, 4), xdr_word(word));
  }
}

// A reply whose status cannot be held for want of memory would claim a
// success that its turn may yet withdraw: it is not sent at all, and its
// connection closes once the replies before it are out.
TEST_F(TransportLoop, ReplyThatCannotBeHeldForLackOfMemoryIsNotSentAsSuccess) {
  const int fd = connect();
  ASSERT_TRUE(send_all(fd, as_record(echo_call(1, 1)) + as_record(echo_call(2, 2, kHeldEchoWithoutMemory))));
  auto reply = reply_on(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->xid, 1u);
  EXPECT_FALSE(reply_on(fd)) << "the reply that could not be held went out";
  EXPECT_TRUE(turn_until([&] { return transport_.connection_count() == 0; }));
}

// Replies are queued while calls are served and sent at the end of the
// turn: svc_sendreply refuses what cannot be queued, and a queued reply
// whose write then fails closes its connection.
TEST_F(TransportLoop, SendReplyRefusesWhatCannotBeQueuedAndAFailedWriteClosesTheConnection) {
  const int fd = connect();
  CallFields call;
  call.xid = 5;
  call.procedure = kHugeReply;
  ASSERT_TRUE(send_all(fd, as_record(call_message(call))));
  auto reply = reply_on(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->stat, static_cast<uint32_t>(SYSTEM_ERR)) << "a reply over the limit is refused, not cut";
  ASSERT_EQ(sendreply_results.size(), 1u);
  EXPECT_FALSE(sendreply_results[0]);

  call.xid = 6;
  call.procedure = kPeerGone;
  ASSERT_TRUE(send_all(fd, as_record(call_message(call))));
  ASSERT_TRUE(turn_until([] { return sendreply_results.size() == 2; }));
  EXPECT_TRUE(turn_until([&] { return transport_.connection_count() == 0; }))
      << "a reply that could not be written closes its connection";
  EXPECT_TRUE(peer_closes(fd));
}

TEST_F(TransportLoop, ClientThatReadsNoRepliesIsServedNoFurtherOnceItsRepliesPileUp) {
  const int fd = connect_with_small_window();
  ASSERT_GE(fd, 0);

  // Read in at once: the calls wait inside the server, not in the socket.
  constexpr uint32_t kCalls = 1000;
  std::string calls;
  for (uint32_t i = 1; i <= kCalls; ++i) {
    CallFields call;
    call.xid = i;
    call.procedure = kLongReply;
    calls += as_record(call_message(call));
  }
  ASSERT_TRUE(send_all(fd, calls));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) transport_.run_once(10);
  // What the sockets hold plus about pause_reading_bytes: far fewer than all.
  EXPECT_LT(served.size(), kCalls / 4) << "calls served for a client that reads no replies";
  EXPECT_EQ(transport_.connection_count(), 1u);

  // Once it reads, every reply arrives, in order.
  for (uint32_t i = 1; i <= kCalls; ++i) {
    auto reply = reply_on(fd);
    ASSERT_TRUE(reply) << "reply " << i;
    ASSERT_EQ(reply->xid, i);
    ASSERT_EQ(reply->results.size(), 4 + kLongReplyBytes) << "reply " << i;
  }
}

// A client that reads no replies cannot keep the record budget for ever
// with a large record that is complete but may not be served: after the
// assembly time its connection is closed, and its share comes back.
TEST_F(TransportLoop, LargeRecordWaitingBehindUnreadRepliesHoldsTheBudgetNoLongerThanTheAssemblyTime) {
  const int fd = connect_with_small_window();
  ASSERT_GE(fd, 0);
  CallFields many;
  many.procedure = kManyReplies;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(send_all(fd, as_record(call_message(many)) + long_echo_record(2, 3000)));
  ASSERT_TRUE(turn_until([&] { return served.size() == 1 && transport_.record_bytes_charged() == 4096; }))
      << "the large record is read ahead and waits, counted";
  bool closed = false;
  turn_until([&] { return closed = transport_.connection_count() == 0; });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_EQ(served.size(), 1u) << "the waiting record was never served";
  EXPECT_NE(err.find("a record not served after 300 ms: it reads no replies"), std::string::npos) << err;
  EXPECT_EQ(transport_.record_bytes_charged(), 0u);
}

TEST_F(TransportLoop, BuffersShrinkBackOnceTheCallsThatNeededThemAreDone) {
  const int fd = connect();
  const size_t idle = transport_.buffered_bytes();
  CallFields long_call;
  long_call.procedure = kEcho;
  long_call.arguments = xdr_word(1) + std::string(3900, 'p');  // the rest is not decoded
  CallFields long_reply;
  long_reply.procedure = kLongReply;
  std::string pipelined;
  for (uint32_t i = 0; i < 100; ++i) pipelined += as_record(echo_call(i, i));
  struct Case {
    const char* label;
    std::string bytes;
    size_t replies;
  } cases[] = {
      {"a long record", as_record(call_message(long_call)), 1},
      {"a long reply", as_record(call_message(long_reply)), 1},
      {"many calls read at once", pipelined, 100},
  };
  // Each of the three buffers may keep keep_buffer_bytes (256 here); each
  // case needed at least 1 KiB in one of them.
  const size_t most = idle + 3 * 256;
  for (const Case& c : cases) {
    ASSERT_TRUE(send_all(fd, c.bytes)) << c.label;
    for (size_t i = 0; i < c.replies; ++i) ASSERT_TRUE(reply_on(fd)) << c.label << ": reply " << i;
    transport_.run_once(0);
    EXPECT_LE(transport_.buffered_bytes(), most) << c.label;
  }
}

// Lowers this process's descriptor limit so that only `spare` more can be
// opened, and restores it when it goes. Holes below the highest open
// descriptor are filled first, so that `spare` is exact.
class DescriptorsRunningOut {
 public:
  explicit DescriptorsRunningOut(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorsRunningOut() {
    setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
  }
  DescriptorsRunningOut(const DescriptorsRunningOut&) = delete;
  DescriptorsRunningOut& operator=(const DescriptorsRunningOut&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST_F(TransportLoop, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning) {
  // All connect before descriptors run out; they wait in the listen backlog.
  constexpr int kClients = 5;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect_loopback(transport_.port()));
    ASSERT_GE(clients.back(), 0);
    fds_.push_back(clients.back());
  }
  // While descriptors are short, nothing calls a member of the fixture:
  // the sanitizer's type check needs descriptors of its own.
  RpcTransport& transport = transport_;
  auto answer = [&transport](int fd, uint32_t xid) -> bool {
    if (!send_all(fd, as_record(echo_call(xid, xid)))) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      transport.run_once(10);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        auto record = read_record(fd, std::chrono::seconds(1));
        auto reply = record ? parse_reply(*record) : std::nullopt;
        return reply && reply->xid == xid;
      }
    }
    return false;
  };
  // What happens while they are short is checked after: a failed check
  // formats its message, which needs the sanitizer's descriptors as well.
  int turns = 0;
  size_t accepted = 0, accepted_after_one_left = 0;
  bool first_answered = false, waiting_one_answered = false;
  {
    DescriptorsRunningOut running_out(2);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      transport.run_once(200);
      ++turns;
    }
    accepted = transport.connection_count();
    // A connection that goes frees a descriptor, and the next client is taken.
    first_answered = answer(clients[0], 1);
    ::shutdown(clients[0], SHUT_WR);
    for (int i = 0; i < 100 && transport.connection_count() == 2 && !closes_now(clients[0]); ++i) {
      transport.run_once(10);
    }
    waiting_one_answered = answer(clients[2], 3);
    accepted_after_one_left = transport.connection_count();
  }
  EXPECT_EQ(accepted, 2u);
  EXPECT_LT(turns, 50) << "the loop spins while it cannot accept";
  EXPECT_TRUE(first_answered);
  EXPECT_TRUE(waiting_one_answered) << "the client waiting in the backlog is served once one leaves";
  EXPECT_EQ(accepted_after_one_left, 2u);
  // With descriptors again, every client still waiting is taken and served.
  for (int i = 3; i < kClients; ++i) EXPECT_TRUE(answer(clients[i], static_cast<uint32_t>(10 + i))) << "client " << i;
}

}  // namespace
}  // namespace kestrune::test

// The replacements pair malloc with free; GCC 12 inlines them into the
// standard allocator and then takes new/free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (kestrune::test::new_fails) throw std::bad_alloc();
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop
