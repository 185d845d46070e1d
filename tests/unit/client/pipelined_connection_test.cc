// A connection with many calls in flight, against a fake server on the
// other end of a socket pair that answers as each case needs: in order,
// cut short, late, out of turn or with garbage.
#include <arpa/inet.h>
#include <kestrune/client.h>
#include <kestrune/rpc_calls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "record_marking.h"

namespace kestrune::rpc {
namespace {

constexpr uint32_t kPutProc = 22;

// One request as the fake server read it.
struct Request {
  uint32_t xid = 0;
  uint32_t proc = 0;
};

bool read_all(int fd, void* to, size_t n) {
  auto* p = static_cast<char*>(to);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::vector<char>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads one whole record (all its fragments); false at the end.
bool read_request(int fd, Request* r) {
  std::vector<char> body;
  for (bool last = false; !last;) {
    char mark[kRecordMarkBytes];
    if (!read_all(fd, mark, sizeof mark)) return false;
    const FragmentHeader header = decode_record_mark(mark);
    last = header.last;
    size_t at = body.size();
    body.resize(at + header.length);
    if (!read_all(fd, body.data() + at, body.size() - at)) return false;
  }
  uint32_t words[6];
  if (body.size() < sizeof words) return false;
  std::memcpy(words, body.data(), sizeof words);
  r->xid = ntohl(words[0]);
  r->proc = ntohl(words[5]);
  return true;
}

// Grows the vector and copies into it: GCC 12 at -O3 takes a 4-byte
// insert at the end for a write past the new block (-Wstringop-overflow).
void put_word(std::vector<char>* out, uint32_t w) {
  w = htonl(w);
  const size_t at = out->size();
  out->resize(at + sizeof w);
  std::memcpy(out->data() + at, &w, sizeof w);
}

// An accepted reply to xid: accept_stat, then the result words, in
// fragments of at most fragment bytes.
std::vector<char> reply(uint32_t xid, uint32_t accept_stat, std::vector<uint32_t> results, size_t fragment = 1u << 20) {
  std::vector<char> body;
  for (uint32_t w : {xid, 1u, 0u, 0u, 0u, accept_stat}) put_word(&body, w);
  for (uint32_t w : results) put_word(&body, w);
  std::string out;
  append_record(&out, std::string_view(body.data(), body.size()), fragment);
  return std::vector<char>(out.begin(), out.end());
}

// A db_put reply with this status: its record is the status and an empty key.
std::vector<char> put_reply(uint32_t xid, int status, size_t fragment = 1u << 20) {
  return reply(xid, 0, {static_cast<uint32_t>(status), 0u}, fragment);
}

// A connection whose far end a thread of this test serves with script,
// which gets the server's socket and closes it when it returns.
class FakeServer : public testing::Test {
 protected:
  void start(std::function<void(int fd)> script, uint32_t timeout_ms = 5000) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_ = std::thread([fd = fds[1], script] {
      script(fd);
      ::close(fd);
    });
    int status = -1;
    conn_ = Connection::adopt(fds[0], "fake", timeout_ms, &status);
    ASSERT_EQ(status, 0);
  }
  void TearDown() override {
    // Closing our end lets a script still reading see the end.
    conn_.reset();
    if (server_.joinable()) server_.join();
  }

  // n db_put calls in one batch; the statuses of the calls, and of the
  // replies for those that got one.
  void put_batch(size_t n) { put_batch_sized(n, nullptr); }
  // The same with data as every request's data.
  void put_batch_sized(size_t n, std::string* data) {
    msgs_.assign(n, __db_put_msg{});
    if (data != nullptr) {
      for (__db_put_msg& m : msgs_) {
        m.data.data_val = data->data();
        m.data.data_len = static_cast<u_int>(data->size());
      }
    }
    replies_.assign(n, __db_put_reply{});
    calls_.assign(n, PendingCall{});
    for (size_t i = 0; i < n; ++i) {
      calls_[i].proc = kPutProc;
      calls_[i].msg_codec = Procedure<__db_put_msg>::msg_codec();
      calls_[i].msg = &msgs_[i];
      calls_[i].reply_codec = Procedure<__db_put_msg>::reply_codec();
      calls_[i].reply = &replies_[i];
    }
    conn_->call_many(calls_.data(), n);
    for (size_t i = 0; i < n; ++i) {
      if (calls_[i].status == 0) conn_->free_reply(calls_[i].reply_codec, &replies_[i]);
    }
  }
  std::vector<int> call_statuses() const {
    std::vector<int> s;
    for (const PendingCall& c : calls_) s.push_back(c.status);
    return s;
  }
  std::vector<int> reply_statuses() const {
    std::vector<int> s;
    for (size_t i = 0; i < calls_.size(); ++i) s.push_back(calls_[i].status == 0 ? replies_[i].status : -1);
    return s;
  }

  std::thread server_;
  std::unique_ptr<Connection> conn_;
  std::vector<__db_put_msg> msgs_;
  std::vector<__db_put_reply> replies_;
  std::vector<PendingCall> calls_;
};

TEST_F(FakeServer, RepliesInOrderReachTheirCallsHoweverTheyAreFramed) {
  // Replies in many fragments, and all of them only after every request
  // arrived: the calls really were in flight together.
  start([](int fd) {
    std::vector<Request> got(40);
    for (Request& r : got) ASSERT_TRUE(read_request(fd, &r));
    std::vector<char> all;
    for (size_t i = 0; i < got.size(); ++i) {
      std::vector<char> one = put_reply(got[i].xid, static_cast<int>(i), i % 3 == 0 ? 4 : 1u << 20);
      all.insert(all.end(), one.begin(), one.end());
    }
    // Byte by byte for the first replies, the rest at once.
    for (size_t i = 0; i < 200; ++i) ASSERT_TRUE(write_all(fd, std::vector<char>(1, all[i])));
    ASSERT_TRUE(write_all(fd, std::vector<char>(all.begin() + 200, all.end())));
    Request again;
    ASSERT_TRUE(read_request(fd, &again));
    ASSERT_TRUE(write_all(fd, put_reply(again.xid, 77)));
  });
  put_batch(40);
  std::vector<int> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(i);
  EXPECT_EQ(call_statuses(), std::vector<int>(40, 0));
  EXPECT_EQ(reply_statuses(), expected);
  put_batch(1);
  EXPECT_EQ(reply_statuses(), std::vector<int>{77}) << "the stream is still in step";
}

TEST_F(FakeServer, ABatchLargerThanTheSocketsFlowsWhileTheServerAnswersAsItReads) {
  // Requests and replies of 4 KiB each, many megabytes in all: a client
  // that only sent until it was done would stall against a server blocked
  // on replies nobody reads.
  constexpr size_t kCalls = 1000;
  start([](int fd) {
    std::vector<uint32_t> key(1 + 1024, 0);
    key[0] = 4096;
    for (size_t i = 0; i < kCalls; ++i) {
      Request r;
      ASSERT_TRUE(read_request(fd, &r));
      std::vector<uint32_t> results = key;
      results.insert(results.begin(), static_cast<uint32_t>(i % 7));
      ASSERT_TRUE(write_all(fd, reply(r.xid, 0, results)));
    }
  });
  std::string data(4096, 'd');
  put_batch_sized(kCalls, &data);
  std::vector<int> expected;
  for (size_t i = 0; i < kCalls; ++i) expected.push_back(static_cast<int>(i % 7));
  EXPECT_EQ(reply_statuses(), expected);
}

TEST_F(FakeServer, AServerThatClosesMidBatchLeavesTheUnansweredCallsDisconnected) {
  struct Case {
    size_t answered;
    bool read_everything;
  };
  for (Case c : {Case{0, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(testing::Message() << "answered " << c.answered);
    start([c](int fd) {
      std::vector<Request> got(c.read_everything ? 6 : c.answered);
      for (Request& r : got) ASSERT_TRUE(read_request(fd, &r));
      for (size_t i = 0; i < c.answered; ++i) ASSERT_TRUE(write_all(fd, put_reply(got[i].xid, 0)));
    });
    put_batch(6);
    std::vector<int> expected(6, KDB_CLIENT_DISCONNECTED);
    for (size_t i = 0; i < c.answered; ++i) expected[i] = 0;
    EXPECT_EQ(call_statuses(), expected) << "replies sent before the close still count";
    EXPECT_TRUE(conn_->lost());
    EXPECT_EQ(conn_->ping(), KDB_CLIENT_DISCONNECTED) << "and so does every later call";
    TearDown();
  }
}

TEST_F(FakeServer, AStrayReplyIsSkippedAndOneOutOfTurnEndsTheConnection) {
  start([](int fd) {
    Request a, b;
    ASSERT_TRUE(read_request(fd, &a));
    ASSERT_TRUE(read_request(fd, &b));
    ASSERT_TRUE(write_all(fd, put_reply(a.xid + 1000, 9)));  // of no call in flight
    ASSERT_TRUE(write_all(fd, put_reply(a.xid, 1)));
    ASSERT_TRUE(write_all(fd, put_reply(b.xid, 2)));
    Request d, e, f;
    ASSERT_TRUE(read_request(fd, &d));
    ASSERT_TRUE(read_request(fd, &e));
    ASSERT_TRUE(read_request(fd, &f));
    ASSERT_TRUE(write_all(fd, put_reply(e.xid, 5)));  // ahead of d's
    char drain;
    while (::read(fd, &drain, 1) > 0) {
    }
  });
  put_batch(2);
  EXPECT_EQ(reply_statuses(), (std::vector<int>{1, 2}));
  put_batch(3);
  EXPECT_EQ(call_statuses(), (std::vector<int>{KDB_CLIENT_PROTOCOL, KDB_CLIENT_DISCONNECTED, KDB_CLIENT_DISCONNECTED}));
  EXPECT_TRUE(conn_->lost());
}

TEST_F(FakeServer, ASilentServerTimesOutEveryUnansweredCallOfTheBatch) {
  start(
      [](int fd) {
        std::vector<Request> got(5);
        for (Request& r : got) ASSERT_TRUE(read_request(fd, &r));
        ASSERT_TRUE(write_all(fd, put_reply(got[0].xid, 0)));
        ASSERT_TRUE(write_all(fd, put_reply(got[1].xid, 0)));
        char drain;
        while (::read(fd, &drain, 1) > 0) {  // until the client closes
        }
      },
      200);
  put_batch(5);
  EXPECT_EQ(call_statuses(), (std::vector<int>{0, 0, KDB_CLIENT_TIMEDOUT, KDB_CLIENT_TIMEDOUT, KDB_CLIENT_TIMEDOUT}));
  EXPECT_TRUE(conn_->lost()) << "whether the rest took effect is unknown";
}

TEST_F(FakeServer, RefusedCallsAndUndecodableReplies) {
  start([](int fd) {
    Request r[4];
    for (Request& q : r) ASSERT_TRUE(read_request(fd, &q));
    ASSERT_TRUE(write_all(fd, reply(r[0].xid, 3, {})));  // PROC_UNAVAIL
    ASSERT_TRUE(write_all(fd, reply(r[1].xid, 4, {})));  // GARBAGE_ARGS
    ASSERT_TRUE(write_all(fd, put_reply(r[2].xid, 0)));
    ASSERT_TRUE(write_all(fd, reply(r[3].xid, 0, {0u, 100u})));  // a key of 100 bytes that never comes
    char drain;
    while (::read(fd, &drain, 1) > 0) {
    }
  });
  put_batch(5);
  EXPECT_EQ(call_statuses(), (std::vector<int>{KDB_CLIENT_UNSUPPORTED, KDB_CLIENT_PROTOCOL, 0, KDB_CLIENT_PROTOCOL,
                                               KDB_CLIENT_DISCONNECTED}));
  EXPECT_TRUE(conn_->lost());
}

}  // namespace
}  // namespace kestrune::rpc
