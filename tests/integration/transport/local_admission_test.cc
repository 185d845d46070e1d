// The transport's Unix socket and its admission of calls, in this process:
// who a local peer is, what becomes of socket files found at the path and
// left behind, and which peers protected mode refuses and reports.
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "raw_rpc.h"
#include "server_process.h"
#include "transport/admission.h"
#include "transport/rpc_transport.h"

namespace kestrune::test {
namespace {

// Who the calls served came from.
std::vector<PeerIdentity> callers;

// Answers each procedure number with an empty result, so a test can call any of them and get
// success. The identity is copied into `callers` while the call is being served. A call without an
// identity is still answered but adds no entry, which a test notices as a missing caller.
void identity_dispatch(svc_req* request, SVCXPRT* xprt) {
  const PeerIdentity* peer = transport_peer_identity(xprt);
  if (peer != nullptr) callers.push_back(*peer);
  (void)request;
  (void)svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
}

const ServiceProgram kProgram{351457, 1, identity_dispatch};

// `lstat` does not follow links, so a symbolic link to a socket does not count, and neither does a
// missing path.
bool is_socket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket listening at path, as another server's would: it answers
// connections (the kernel accepts them into its backlog).
int listen_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array, so the zeroed address keeps its terminator. A
  // longer path would be cut short, not rejected.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // `bind` creates the file and closing the descriptor does not remove it, which is how a test
  // gets a socket file without a server.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

class LocalSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is shared by the whole process, so callers from an earlier test would upset the
    // counts and indexes checked here.
    callers.clear();
    path_ = dir_.sub("socket");
  }
  // One call of `procedure` on fd through `transport`, turned until its
  // reply arrived; the reply, or nullopt when none came.
  static std::optional<Reply> call(RpcTransport& transport, int fd, uint32_t procedure) {
    CallFields fields;
    fields.procedure = procedure;
    if (!send_all(fd, as_record(call_message(fields)))) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Client and server share this thread, so the transport must be turned between sending and
      // reading. A blocking read straight after the send would wait for a reply that nobody is
      // producing.
      EXPECT_EQ(transport.run_once(10), 0);
      pollfd p{fd, POLLIN, 0};
      // The zero timeout only looks, so the loop goes back to turning the transport at once. A
      // closed connection also shows as readable; `read_record` then finds no record and the
      // result is nullopt.
      if (::poll(&p, 1, 0) == 1) {
        auto record = read_record(fd, std::chrono::seconds(1));
        return record ? parse_reply(*record) : std::nullopt;
      }
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(LocalSocket, APeerIsKnownByItsUidAndServedLikeATcpOne) {
  RpcTransport transport(kProgram);
  ASSERT_EQ(transport.listen(), 0);
  // Protected mode admits the socket: it is as local as loopback.
  transport.set_admission_rules(AdmissionRules{true});
  ASSERT_EQ(transport.listen_local(path_), 0);
  EXPECT_EQ(transport.local_path(), path_);
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits and leaves the permissions. Connecting to a Unix socket
  // takes write permission on Linux, hence the write bit for everyone.
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "every local user may connect";

  const int local = connect_local(path_);
  ASSERT_GE(local, 0);
  const int tcp = connect_loopback(transport.port());
  ASSERT_GE(tcp, 0);
  // The two connections take turns, so `callers` ends up as socket, TCP, socket, TCP: four
  // entries, with index 0 from the socket and index 1 from TCP.
  for (const uint32_t procedure : {0u, 5u}) {
    auto over_socket = call(transport, local, procedure);
    ASSERT_TRUE(over_socket.has_value());
    EXPECT_EQ(over_socket->reply_stat, 0u);
    EXPECT_EQ(over_socket->stat, 0u);
    ASSERT_TRUE(call(transport, tcp, procedure).has_value());
  }
  ASSERT_EQ(callers.size(), 4u);
  const PeerIdentity& peer = callers[0];
  EXPECT_EQ(peer.channel, PeerChannel::kLocal);
  // Both ends of the connection belong to this process, so the peer's uid must be our own.
  EXPECT_EQ(peer.principal, "uid:" + std::to_string(::getuid()));
  EXPECT_EQ(peer.uid, ::getuid());
  EXPECT_EQ(peer.host, "local");
  EXPECT_TRUE(peer.loopback);
  EXPECT_EQ(callers[1].channel, PeerChannel::kTcp);
  EXPECT_EQ(callers[1].host, "127.0.0.1");
  ::close(local);
  ::close(tcp);
}

TEST_F(LocalSocket, WhatIsFoundAtThePath) {
  {
    // A socket file whose server is gone is replaced.
    const int dead = listen_at(path_);
    ::close(dead);
    // Makes sure the leftover file is really there; otherwise the next listen would only prove
    // that a free path works.
    ASSERT_TRUE(is_socket(path_));
    RpcTransport transport(kProgram);
    ASSERT_EQ(transport.listen_local(path_), 0);
    const int fd = connect_local(path_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(call(transport, fd, 0).has_value());
    ::close(fd);
  }
  // Checked after the block, because the transport is destroyed at its closing brace.
  EXPECT_FALSE(is_socket(path_)) << "the socket file goes with its transport";
  {
    // One that a live server answers on is left to it.
    const int live = listen_at(path_);
    RpcTransport transport(kProgram);
    EXPECT_EQ(transport.listen_local(path_), EADDRINUSE);
    EXPECT_EQ(transport.local_path(), "");
    ::close(live);
    EXPECT_TRUE(is_socket(path_));
    ::unlink(path_.c_str());
  }
  {
    // Anything else is not ours to remove.
    std::ofstream(path_) << "data";
    RpcTransport transport(kProgram);
    EXPECT_EQ(transport.listen_local(path_), ENOTSOCK);
    EXPECT_EQ(read_file(path_), "data");
    ::unlink(path_.c_str());
  }
  RpcTransport transport(kProgram);
  EXPECT_EQ(transport.listen_local(dir_.path() + "/missing/socket"), ENOENT);
  // The name is one slash plus as many letters as `sun_path` has bytes, so it is too long by at
  // least one byte even without a terminator.
  EXPECT_EQ(transport.listen_local("/" + std::string(sizeof(sockaddr_un::sun_path), 's')), ENAMETOOLONG);
  EXPECT_EQ(transport.listen_local(""), EINVAL);
}

TEST_F(LocalSocket, ASocketThatReplacedOursStaysWhenOursGoes) {
  // Held by pointer so that it can be destroyed while `second`, declared later, is still
  // listening.
  auto first = std::make_unique<RpcTransport>(kProgram);
  ASSERT_EQ(first->listen_local(path_), 0);
  ::unlink(path_.c_str());
  RpcTransport second(kProgram);
  ASSERT_EQ(second.listen_local(path_), 0);
  // Both transports know the same path, but the file there now belongs to `second`. Removing it by
  // name alone would cut `second` off from new clients.
  first.reset();
  EXPECT_TRUE(is_socket(path_));
  const int fd = connect_local(path_);
  ASSERT_GE(fd, 0);
  // A file that exists could still lead nowhere; an answered call shows that it reaches `second`.
  EXPECT_TRUE(call(second, fd, 0).has_value());
  ::close(fd);
}

PeerIdentity tcp_peer(const char* address) {
  sockaddr_storage peer{};
  socklen_t length = 0;
  if (std::string(address).find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, address, &in6->sin6_addr), 1) << address;
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, address, &in->sin_addr), 1) << address;
    length = sizeof *in;
  }
  return tcp_peer_identity(peer, length);
}

TEST(Admission, ProtectedModeRefusesPlainTcpFromOtherHostsAndNothingElse) {
  PeerIdentity local;
  local.channel = PeerChannel::kLocal;
  local.principal = "uid:1000";
  local.host = "local";
  local.loopback = true;
  // Starts as a remote TCP peer and changes only channel and principal, so its being admitted
  // cannot come from its address.
  PeerIdentity tls = tcp_peer("192.0.2.7");
  tls.channel = PeerChannel::kTls;
  tls.principal = "client.example";
  struct Case {
    const char* label;
    PeerIdentity peer;
    bool refused_when_protected;
  };
  const Case cases[] = {
      {"127.0.0.1", tcp_peer("127.0.0.1"), false},
      {"127.3.4.5", tcp_peer("127.3.4.5"), false},
      {"::1", tcp_peer("::1"), false},
      {"::ffff:127.0.0.1", tcp_peer("::ffff:127.0.0.1"), false},
      {"192.0.2.10", tcp_peer("192.0.2.10"), true},
      {"::ffff:192.0.2.10", tcp_peer("::ffff:192.0.2.10"), true},
      {"2001:db8::1", tcp_peer("2001:db8::1"), true},
      {"the Unix socket", local, false},
      {"TLS from another host", tls, false},
  };
  for (const Case& c : cases) {
    for (const bool protect : {false, true}) {
      const Admission admission(AdmissionRules{protect});
      for (const rpcproc_t procedure : {0u, 1u, 38u}) {
        // Starts with a reason other than the expected one, so the later comparison passes only if
        // `check` wrote the reason itself.
        PeerRefusal why = PeerRefusal::kTlsRequired;
        // Procedure 0 is expected to pass even for a remote plain peer in protected mode. Of the
        // three procedures, 1 and 38 are therefore refused for such a peer.
        const bool refused = protect && c.refused_when_protected && procedure != NULLPROC;
        EXPECT_EQ(admission.check(c.peer, procedure, &why), refused ? AUTH_TOOWEAK : AUTH_OK)
            << c.label << (protect ? ", protected" : ", open") << ", procedure " << procedure;
        if (refused) {
          EXPECT_EQ(why, PeerRefusal::kPlainRemote) << c.label;
        }
      }
    }
  }
}

// Times are passed in as milliseconds, so the test crosses minutes without waiting. The first host
// takes one line and the loop from 2 takes the rest, which uses up exactly
// `kAdmissionReportsPerMinute`.
TEST(Admission, ReportsOncePerHostAndAFewAMinute) {
  Admission admission;
  const int64_t minute = 60'000;
  EXPECT_TRUE(admission.report_due("192.0.2.1", 10));
  EXPECT_FALSE(admission.report_due("192.0.2.1", 20)) << "one line per host";
  for (unsigned i = 2; i <= kAdmissionReportsPerMinute; ++i) {
    EXPECT_TRUE(admission.report_due("192.0.2." + std::to_string(i), 30)) << i;
  }
  EXPECT_FALSE(admission.report_due("192.0.2.99", minute - 1)) << "the minute's lines are spent";
  // The refusal at 59,999 must not mark the host as reported. The new minute begins at 60,000,
  // although the first line was given at 10, so the limit does not run for a full minute from that
  // line.
  EXPECT_TRUE(admission.report_due("192.0.2.99", minute)) << "a host held back is told in a later minute";
  // The new minute has room for more lines, yet a host already reported stays silent: the rule of
  // one line per host outlasts the minute.
  EXPECT_FALSE(admission.report_due("192.0.2.1", 5 * minute));
}

}  // namespace
}  // namespace kestrune::test
