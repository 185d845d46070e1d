// RPC over TLS in the transport of this process, driven turn by turn with
// a real OpenSSL client on a non-blocking socket: the STARTTLS probe, the
// handshake inside the loop, calls over the session, the principal a
// certificate gives, and the peers that are refused (no certificate,
// another CA, an expired one, a stalled or garbled handshake, bytes
// injected behind the probe) while another client is served all along.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raw_rpc.h"
#include "record_marking.h"
#include "test_certificates.h"
#include "transport/report_rate.h"
#include "transport/rpc_transport.h"
#include "transport/tls_server_context.h"

namespace kestrune::test {
namespace {

constexpr uint32_t kEcho = 1;       // replies with the word it was sent
constexpr uint32_t kLongEcho = 2;   // replies with the word and kLongReplyBytes more
constexpr size_t kLongReplyBytes = 3000;
constexpr uint32_t kAuthTls = 7;
constexpr uint32_t kAuthRejectedCred = 2;
constexpr uint32_t kAuthTooWeak = 5;

bool_t long_reply_codec(XDR* xdrs, void* word) {
  static std::string bytes(kLongReplyBytes, 'r');
  char* data = bytes.data();
  u_int length = kLongReplyBytes;
  return xdr_u_int(xdrs, static_cast<u_int*>(word)) && xdr_bytes(xdrs, &data, &length, length);
}

void echo_dispatch(svc_req* request, SVCXPRT* xprt) {
  u_int word = 0;
  auto word_codec = reinterpret_cast<xdrproc_t>(xdr_u_int);
  if (request->rq_proc == 0) {
    (void)svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(&xdr_void)), nullptr);
    return;
  }
  if (!svc_getargs(xprt, word_codec, reinterpret_cast<caddr_t>(&word))) {
    svcerr_decode(xprt);
    return;
  }
  (void)svc_sendreply(xprt, request->rq_proc == kLongEcho ? reinterpret_cast<xdrproc_t>(long_reply_codec) : word_codec,
                      reinterpret_cast<caddr_t>(&word));
}

std::vector<std::string> principals_seen;  // by peer_changed, as each identity came
std::vector<PeerRefusal> refusals;

TransportHooks recording_hooks() {
  TransportHooks hooks;
  hooks.peer_changed = [](const PeerIdentity*, const PeerIdentity* after) {
    if (after != nullptr) principals_seen.push_back(after->principal);
  };
  hooks.peer_refused = [](const PeerIdentity&, PeerRefusal why) { refusals.push_back(why); };
  return hooks;
}

TransportLimits tls_limits() {
  TransportLimits limits;
  limits.max_record_bytes = 64 << 10;
  limits.tls_handshake_ms = 300;
  limits.calls_per_turn = 3;
  return limits;
}

std::string echo_call(uint32_t xid, uint32_t word, uint32_t procedure = kEcho) {
  CallFields call;
  call.xid = xid;
  call.procedure = procedure;
  call.arguments = xdr_word(word);
  return as_record(call_message(call));
}

std::string probe(uint32_t xid = 77) {
  CallFields call;
  call.xid = xid;
  call.credential_flavor = kAuthTls;
  return as_record(call_message(call));
}

std::optional<std::string> take_record(std::string* bytes) {
  RecordExtent extent;
  if (scan_record(bytes->data(), bytes->size(), SIZE_MAX, &extent) != RecordScan::kComplete) return std::nullopt;
  std::string record(extent.length, '\0');
  gather_record(bytes->data(), extent, record.data());
  bytes->erase(0, extent.end);
  return record;
}

class TlsLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    principals_seen.clear();
    refusals.clear();
    dir_ = std::filesystem::temp_directory_path() / ("kestrune-tls-loop-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    tls_ = std::make_unique<TestTls>(dir_.string());
    std::string why;
    context_ = TlsServerContext::load(tls_->server.certificate, tls_->server.key, tls_->ca.certificate_file(), &why);
    ASSERT_NE(context_, nullptr) << why;
  }
  void TearDown() override {
    for (SSL* ssl : sessions_) SSL_free(ssl);
    for (SSL_CTX* ctx : client_contexts_) SSL_CTX_free(ctx);
    for (int fd : fds_) ::close(fd);
    std::filesystem::remove_all(dir_);
  }

  // Makes the transport (after any changes to its TLS) and listens.
  void start(bool offer = true, bool required = false) {
    transport_ = std::make_unique<RpcTransport>(program_, tls_limits(), recording_hooks());
    if (offer) transport_->offer_tls(context_.get(), required);
    ASSERT_EQ(transport_->listen(), 0);
  }

  template <typename Done>
  bool turn_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      EXPECT_EQ(transport_->run_once(10), 0);
    }
    return true;
  }

  int connect() {
    const int fd = connect_loopback(transport_->port());
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    const size_t before = transport_->connection_count();
    turn_until([&] { return transport_->connection_count() > before; });
    return fd;
  }

  // The next plain reply on fd, the loop turning meanwhile.
  std::optional<Reply> plain_reply(int fd) {
    std::string& bytes = received_[fd];
    std::optional<Reply> reply;
    turn_until([&] {
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) bytes.append(buffer, static_cast<size_t>(got));
      auto record = take_record(&bytes);
      if (!record) return got == 0;
      reply = parse_reply(*record);
      return true;
    });
    return reply;
  }

  // True once the server closed fd (what arrived before is dropped).
  bool closed_by_server(int fd) {
    return turn_until([&] {
      char buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
  }

  // Sends the probe on fd and checks the STARTTLS answer.
  void expect_starttls(int fd) {
    ASSERT_TRUE(send_all(fd, probe()));
    auto reply = plain_reply(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->xid, 77u);
    EXPECT_EQ(reply->reply_stat, 0u);
    EXPECT_EQ(reply->stat, 0u);
    EXPECT_EQ(reply->verifier_flavor, 0u);
    EXPECT_EQ(reply->verifier, "STARTTLS");
  }

  // A client session on fd presenting `client` (empty: none), trusting the
  // test CA; the handshake runs with the loop turning. Null when it failed.
  SSL* tls_client(int fd, const CertificateFiles& client) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    client_contexts_.push_back(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, tls_->ca.certificate_file().c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!client.certificate.empty()) {
      EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, client.certificate.c_str(), SSL_FILETYPE_PEM), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, client.key.c_str(), SSL_FILETYPE_PEM), 1);
    }
    SSL* ssl = SSL_new(ctx);
    sessions_.push_back(ssl);
    SSL_set_fd(ssl, fd);
    SSL_set_connect_state(ssl);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool done = false, failed = false;
    turn_until([&] {
      const int r = SSL_do_handshake(ssl);
      if (r == 1) return done = true;
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
      ERR_clear_error();
      return failed = true;
    });
    return done ? ssl : nullptr;
  }

  void tls_send(SSL* ssl, const std::string& bytes) {
    size_t at = 0;
    ASSERT_TRUE(turn_until([&] {
      const int r = SSL_write(ssl, bytes.data() + at, static_cast<int>(bytes.size() - at));
      if (r > 0) at += static_cast<size_t>(r);
      return at == bytes.size();
    }));
  }

  // The next reply over the session; nullopt when the server ends the
  // session (alert or close) first.
  std::optional<Reply> tls_reply(SSL* ssl) {
    std::string& bytes = tls_received_[ssl];
    std::optional<Reply> reply;
    bool ended = false;
    turn_until([&] {
      char buffer[4096];
      int r;
      while ((r = SSL_read(ssl, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(r));
      const int e = SSL_get_error(ssl, r);
      if (auto record = take_record(&bytes)) {
        reply = parse_reply(*record);
        return true;
      }
      ERR_clear_error();
      return ended = (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE);
    });
    return reply;
  }

  // A bystander's plain call is answered at once.
  void expect_bystander_served(int bystander, uint32_t xid) {
    ASSERT_TRUE(send_all(bystander, echo_call(xid, xid)));
    auto reply = plain_reply(bystander);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->xid, xid);
  }

  std::filesystem::path dir_;
  std::unique_ptr<TestTls> tls_;
  std::unique_ptr<TlsServerContext> context_;
  ServiceProgram program_{351457, 1, echo_dispatch};
  std::unique_ptr<RpcTransport> transport_;
  std::vector<int> fds_;
  std::vector<SSL*> sessions_;
  std::vector<SSL_CTX*> client_contexts_;
  std::map<int, std::string> received_;
  std::map<SSL*, std::string> tls_received_;
};

TEST_F(TlsLoop, ProbeHandshakeAndCallsOverTlsAnswerAsPlainCallsDo) {
  start();
  const int fd = connect();
  expect_starttls(fd);
  SSL* ssl = tls_client(fd, tls_->client);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(std::string(SSL_get_version(ssl)), "TLSv1.3");
  ASSERT_TRUE(turn_until([] { return principals_seen.size() == 2; }));
  EXPECT_EQ(principals_seen[1], "client.test");
  // Pipelined calls whose records and replies cross TLS record boundaries:
  // more than one turn's worth, long replies among them.
  std::string calls;
  for (uint32_t i = 1; i <= 12; ++i) calls += echo_call(i, 1000 + i, i % 2 == 0 ? kLongEcho : kEcho);
  tls_send(ssl, calls);
  for (uint32_t i = 1; i <= 12; ++i) {
    auto reply = tls_reply(ssl);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->xid, i);
    EXPECT_EQ(reply->results.substr(0, 4), xdr_word(1000 + i));
    EXPECT_EQ(reply->results.size(), i % 2 == 0 ? 4 + 4 + kLongReplyBytes : 4) << "reply " << i;
  }
  // A record far longer than a TLS record, read from the session in parts.
  CallFields big;
  big.xid = 99;
  big.procedure = kEcho;
  big.arguments = xdr_word(5) + std::string(40000, 'b');
  tls_send(ssl, as_record(call_message(big), 10000));
  auto reply = tls_reply(ssl);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->xid, 99u);
  EXPECT_EQ(reply->results, xdr_word(5));
  EXPECT_TRUE(refusals.empty());
}

TEST_F(TlsLoop, PrincipalIsTheFirstAlternativeNameOfDnsEmailUriInThatOrderElseTheCommonName) {
  start();
  struct Case {
    const char* alt_names;
    const char* common_name;
    const char* principal;
  } cases[] = {
      {"URI:urn:app,email:ops@example.org,DNS:app.example.org,DNS:second.example.org", "cn", "app.example.org"},
      {"URI:urn:app,email:ops@example.org", "cn", "ops@example.org"},
      {"URI:urn:app", "cn", "urn:app"},
      {"IP:192.0.2.1", "batch-job", "batch-job"},
      {"", "only-cn", "only-cn"},
  };
  int n = 0;
  for (const Case& c : cases) {
    principals_seen.clear();
    const CertificateFiles client = tls_->ca.issue("named" + std::to_string(n++), c.common_name, c.alt_names);
    const int fd = connect();
    expect_starttls(fd);
    ASSERT_NE(tls_client(fd, client), nullptr) << c.principal;
    ASSERT_TRUE(turn_until([] { return principals_seen.size() == 2; })) << c.principal;
    EXPECT_EQ(principals_seen[1], c.principal);
  }
  // A certificate that names no principal is refused, and so is one that
  // claims a name the server gives peers without a certificate: it would
  // get their rights.
  struct Refused {
    const char* label;
    const char* common_name;
    const char* alt_names;
  } refused[] = {
      {"nameless", "", "IP:192.0.2.2"},
      {"anonymous", "anonymous", ""},
      {"root-by-uid", "cn", "DNS:uid:0"},
  };
  for (const Refused& r : refused) {
    refusals.clear();
    const CertificateFiles claim = tls_->ca.issue(r.label, r.common_name, r.alt_names);
    const int fd = connect();
    expect_starttls(fd);
    SSL* ssl = tls_client(fd, claim);
    if (ssl != nullptr) {
      EXPECT_FALSE(tls_reply(ssl)) << r.label;
    }
    EXPECT_TRUE(closed_by_server(fd)) << r.label;
    ASSERT_EQ(refusals.size(), 1u) << r.label;
    EXPECT_EQ(refusals[0], PeerRefusal::kBadCertificate) << r.label;
  }
}

TEST_F(TlsLoop, CertificatesThatDoNotProveAPrincipalAreRefusedAndCostTheOthersNothing) {
  start();
  TestCa other(dir_.string(), "other-ca");
  struct Case {
    const char* label;
    CertificateFiles client;
  } cases[] = {
      {"no certificate", {}},
      {"another CA", other.issue("stranger", "stranger", "DNS:client.test")},
      {"expired", tls_->ca.issue("expired", "old", "DNS:client.test", -7200, -3600)},
      {"not yet valid", tls_->ca.issue("early", "early", "DNS:client.test", 3600, 7200)},
  };
  const int bystander = connect();
  uint32_t xid = 1;
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    refusals.clear();
    const int fd = connect();
    expect_starttls(fd);
    SSL* ssl = tls_client(fd, c.client);
    // TLS 1.3 clients finish before the server has checked their
    // certificate: the refusal shows as the session ending.
    if (ssl != nullptr) {
      tls_send(ssl, echo_call(5, 5));
      EXPECT_FALSE(tls_reply(ssl)) << c.label;
    }
    EXPECT_TRUE(closed_by_server(fd)) << c.label;
    ASSERT_EQ(refusals.size(), 1u) << c.label;
    EXPECT_EQ(refusals[0], PeerRefusal::kBadCertificate) << c.label;
    expect_bystander_served(bystander, xid++);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refusing the connection from 127.0.0.1"), std::string::npos) << err;
  EXPECT_NE(err.find("no client certificate"), std::string::npos) << err;
  EXPECT_NE(err.find("certificate has expired"), std::string::npos) << err;
  EXPECT_EQ(principals_seen, std::vector<std::string>(principals_seen.size(), "anonymous"))
      << "no refused peer took a principal";
}

TEST_F(TlsLoop, StalledGarbledOrInjectedHandshakesAreClosedAndCostTheOthersNothing) {
  start();
  const int bystander = connect();
  testing::internal::CaptureStderr();

  // Stops after the probe: closed once the handshake deadline passes,
  // while the bystander is served meanwhile.
  const int stalled = connect();
  expect_starttls(stalled);
  expect_bystander_served(bystander, 1);
  const auto stalled_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_server(stalled));
  EXPECT_GE(std::chrono::steady_clock::now() - stalled_since, std::chrono::milliseconds(200));

  // Half a ClientHello, then nothing.
  const int half = connect();
  expect_starttls(half);
  ASSERT_TRUE(send_all(half, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)));
  expect_bystander_served(bystander, 2);
  EXPECT_TRUE(closed_by_server(half));

  // Garbage where the handshake should be.
  const int garbage = connect();
  expect_starttls(garbage);
  ASSERT_TRUE(send_all(garbage, echo_call(3, 3)));
  EXPECT_TRUE(closed_by_server(garbage));
  expect_bystander_served(bystander, 4);

  // A call behind the probe, in the same segment, before the reply could
  // have been read.
  const int injected = connect();
  ASSERT_TRUE(send_all(injected, probe() + echo_call(5, 5)));
  EXPECT_TRUE(closed_by_server(injected));
  expect_bystander_served(bystander, 6);

  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refusals, (std::vector<PeerRefusal>{PeerRefusal::kHandshakeTimeout, PeerRefusal::kHandshakeTimeout,
                                                PeerRefusal::kHandshakeFailed, PeerRefusal::kInjectedBytes}));
  EXPECT_NE(err.find("TLS handshake not finished after 300 ms"), std::string::npos) << err;
  EXPECT_NE(err.find("bytes followed its STARTTLS probe"), std::string::npos) << err;
}

// A peer that fails its handshake again and again gets a few lines a
// minute, not one each time; the hook still hears of every refusal.
TEST_F(TlsLoop, RefusalLinesAreBoundedToAFewAMinute) {
  start();
  testing::internal::CaptureStderr();
  const size_t attempts = ReportRate::kLinesPerMinute + 3;
  for (size_t i = 0; i < attempts; ++i) {
    const int fd = connect();
    expect_starttls(fd);
    ASSERT_TRUE(send_all(fd, echo_call(1, 1)));
    EXPECT_TRUE(closed_by_server(fd));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("refusing the connection"); at != std::string::npos;
       at = err.find("refusing the connection", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, ReportRate::kLinesPerMinute) << err;
  EXPECT_EQ(refusals.size(), attempts);
}

TEST_F(TlsLoop, ProbeWithoutTlsOfferedIsRejectedAsAnUnknownFlavorAndRequiredTlsRefusesPlainCalls) {
  start(/*offer=*/false);
  int fd = connect();
  ASSERT_TRUE(send_all(fd, probe()));
  auto reply = plain_reply(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->reply_stat, 1u);
  EXPECT_EQ(reply->stat, 1u);  // AUTH_ERROR
  EXPECT_EQ(reply->auth, kAuthRejectedCred);
  expect_bystander_served(fd, 2);  // the connection serves on, plain

  start(/*offer=*/true, /*required=*/true);
  fd = connect();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(send_all(fd, echo_call(3, 3)));
  reply = plain_reply(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->reply_stat, 1u);
  EXPECT_EQ(reply->stat, 1u);
  EXPECT_EQ(reply->auth, kAuthTooWeak);
  EXPECT_EQ(refusals, std::vector<PeerRefusal>{PeerRefusal::kTlsRequired});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("TLS is required"), std::string::npos);
  // The null procedure is answered plain, and the same connection may then
  // turn to TLS and be served.
  CallFields null_call;
  null_call.xid = 4;
  ASSERT_TRUE(send_all(fd, as_record(call_message(null_call))));
  reply = plain_reply(fd);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->stat, 0u);
  expect_starttls(fd);
  SSL* ssl = tls_client(fd, tls_->client);
  ASSERT_NE(ssl, nullptr);
  tls_send(ssl, echo_call(6, 6));
  reply = tls_reply(ssl);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->stat, 0u);
  EXPECT_EQ(reply->results, xdr_word(6));
}

TEST(TlsServerContext, FilesThatCannotServeAreNamedInTheReason) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrune-tls-files-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  TestTls tls(dir.string());
  const std::string missing = (dir / "missing.pem").string();
  const std::string junk = (dir / "junk.pem").string();
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("not a certificate\n", f);
  std::fclose(f);
  struct Case {
    std::string certificate, key, ca, blamed, reason;
  } cases[] = {
      {missing, tls.server.key, "", missing, "No such file"},
      {junk, tls.server.key, "", junk, "not a PEM certificate"},
      {tls.server.certificate, junk, "", junk, "not a PEM private key"},
      {tls.server.certificate, tls.client.key, "", tls.client.key, "does not match the certificate"},
      {tls.server.certificate, tls.server.key, junk, junk, "no PEM CA certificate"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(TlsServerContext::load(c.certificate, c.key, c.ca, &why), nullptr) << c.blamed;
    EXPECT_EQ(why.rfind(c.blamed + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  std::string why;
  EXPECT_NE(TlsServerContext::load(tls.server.certificate, tls.server.key, tls.ca.certificate_file(), &why), nullptr)
      << why;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::test
