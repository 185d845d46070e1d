/*
 * Turns a connected socket into a TLS 1.3 session and moves bytes through it. The order in start
 * is fixed: a plaintext RPC probe asks whether the server will speak TLS, then the context and SSL
 * object are built, the expected peer name is set, and the handshake is driven with poll. One
 * absolute deadline covers the probe and the handshake together. Afterwards read and write do no
 * polling of their own; they reduce OpenSSL's results to a count, 0 or -1.
 */
#include "tls_session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "record_marking.h"
#include "rpc_records.h"
#include "tls_socket_bio.h"

namespace kestrune::rpc {
namespace {

constexpr uint32_t kAuthTls = 7;
constexpr char kStartTls[] = "STARTTLS";

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for `events` or the deadline passes: 1, 0 at the
// deadline, -1 on failure.
int wait_for(int fd, short events, int64_t deadline) {
  // The time left is worked out anew on each pass, so a poll cut short by a signal resumes with
  // the remainder: interrupted after 300 of 1000 ms, it polls for 700. An error or hang-up on fd
  // also counts as ready and shows in the caller's next send or recv.
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    return ready < 0 ? -1 : ready;
  }
}

void put_word(char* at, uint32_t word) {
  const uint32_t net = htonl(word);
  std::memcpy(at, &net, 4);
}

uint32_t word_at(const char* at) {
  uint32_t net;
  std::memcpy(&net, at, 4);
  return ntohl(net);
}

// Moves exactly n bytes across fd without waiting longer than the
// deadline: 0, KDB_CLIENT_TIMEDOUT or KDB_CLIENT_DISCONNECTED.
int send_exactly(int fd, const char* bytes, size_t n, int64_t deadline) {
  while (n > 0) {
    // The send is tried first, and poll comes in only when the socket takes nothing. MSG_DONTWAIT
    // keeps a blocking fd from overrunning the deadline; MSG_NOSIGNAL makes a vanished peer an
    // error instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return KDB_CLIENT_DISCONNECTED;
    if (sent > 0) {
      bytes += sent;
      n -= static_cast<size_t>(sent);
      continue;
    }
    const int ready = wait_for(fd, POLLOUT, deadline);
    if (ready <= 0) return ready == 0 ? KDB_CLIENT_TIMEDOUT : KDB_CLIENT_DISCONNECTED;
  }
  return 0;
}

// Reads exactly n bytes and nothing more: what follows is the TLS session's.
int receive_exactly(int fd, char* bytes, size_t n, int64_t deadline) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, bytes, n, MSG_DONTWAIT);
    if (got == 0) return KDB_CLIENT_DISCONNECTED;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return KDB_CLIENT_DISCONNECTED;
    if (got > 0) {
      bytes += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    const int ready = wait_for(fd, POLLIN, deadline);
    if (ready <= 0) return ready == 0 ? KDB_CLIENT_TIMEDOUT : KDB_CLIENT_DISCONNECTED;
  }
  return 0;
}

// The probe: a null call with an AUTH_TLS credential; 0 once the server
// answered it with the STARTTLS verifier.
int probe(int fd, int64_t deadline) {
  const uint32_t xid = static_cast<uint32_t>(now_ms()) ^ 0x544c5300u;
  char call[4 + 40];
  // After xid and message type come the RPC version, program, version and procedure 0, then
  // credential and verifier, each a flavor and a length of 0. Ten words of 4 bytes make the 40
  // announced by the record mark in front.
  const uint32_t words[10] = {xid, CALL, RPC_MSG_VERSION, DB_SERVERPROG, DB_SERVERVERS, 0, kAuthTls, 0, AUTH_NONE, 0};
  for (size_t i = 0; i < 10; ++i) put_word(call + 4 + 4 * i, words[i]);
  encode_record_mark(40, true, call);
  if (const int rc = send_exactly(fd, call, sizeof call, deadline); rc != 0) return rc;
  char mark[4];
  if (const int rc = receive_exactly(fd, mark, sizeof mark, deadline); rc != 0) return rc;
  const uint32_t header = word_at(mark);
  // The top bit of the mark says the fragment is the record's last, the other 31 give its length:
  // 0x80000020 is a whole record of 32 bytes. The upper limit tested below is also the size of the
  // reply buffer.
  const uint32_t length = header & 0x7fffffffu;
  // The reply that accepts: xid, REPLY, MSG_ACCEPTED, AUTH_NONE, 8,
  // "STARTTLS", SUCCESS. A refusal (AUTH_REJECTEDCRED from a server
  // without TLS) is shorter; anything longer is no answer to this probe.
  if ((header & 0x80000000u) == 0 || length < 16 || length > 64) return KDB_CLIENT_NOTLS;
  char reply[64];
  if (const int rc = receive_exactly(fd, reply, length, deadline); rc != 0) return rc;
  // The length is compared first, so the reads that follow, the last at bytes 28 to 31, touch only
  // bytes that were received.
  const bool accepted = length == 32 && word_at(reply) == xid && word_at(reply + 4) == REPLY &&
                        word_at(reply + 8) == MSG_ACCEPTED && word_at(reply + 12) == AUTH_NONE &&
                        word_at(reply + 16) == 8 && std::memcmp(reply + 20, kStartTls, 8) == 0 &&
                        word_at(reply + 28) == SUCCESS;
  return accepted ? 0 : KDB_CLIENT_NOTLS;
}

// An address such as ::1 is matched against the certificate's IP entries; any other host is
// matched as a DNS name and also sent to the server as SNI.
bool is_address(const std::string& host) {
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// A context for one session: TLS 1.3, the server verified against the CA
// bundle, the client's own certificate when there is one.
SSL_CTX* client_context(const RemoteOptions& options) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  bool ready = SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
               SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1;
  ready = ready && (options.tls_ca != nullptr ? SSL_CTX_load_verify_locations(context, options.tls_ca, nullptr) == 1
                                              : SSL_CTX_set_default_verify_paths(context) == 1);
  if (ready && options.tls_certificate != nullptr) {
    ready = SSL_CTX_use_certificate_chain_file(context, options.tls_certificate) == 1 &&
            SSL_CTX_use_PrivateKey_file(context, options.tls_key, SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(context) == 1;
  }
  if (!ready) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // With these modes a write may answer a short count, and a repeated write may pass its bytes at
  // another address, which OpenSSL would otherwise refuse as a bad retry.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A stream that ends without close_notify then reads as an ordinary end, not as SSL_ERROR_SSL,
  // which TlsSession::read records as a refusal.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

}  // namespace

int TlsSession::start(int fd, const std::string& host, const RemoteOptions& options, uint32_t timeout_ms,
                      std::unique_ptr<TlsSession>* session) {
  // Tested before the probe, so a half-given pair fails before a byte is sent.
  if ((options.tls_certificate == nullptr) != (options.tls_key == nullptr)) return EINVAL;
  const int64_t deadline = now_ms() + timeout_ms;
  if (const int rc = probe(fd, deadline); rc != 0) return rc;
  ERR_clear_error();
  SSL_CTX* context = client_context(options);
  if (context == nullptr) {
    ERR_clear_error();
    return KDB_CLIENT_TLS;
  }
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl != nullptr ? tls_socket_bio(fd) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    SSL_CTX_free(context);
    return ENOMEM;
  }
  // With the same BIO on both sides, ssl takes over its single reference, so from here SSL_free
  // releases it too.
  SSL_set_bio(ssl, bio, bio);
  std::unique_ptr<TlsSession> made(new (std::nothrow) TlsSession(context, ssl));
  if (made == nullptr) {
    SSL_free(ssl);
    SSL_CTX_free(context);
    return ENOMEM;
  }
  // The name the user gave is the one the certificate must carry.
  const bool named = is_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                                      : SSL_set1_host(ssl, host.c_str()) == 1 &&
                                            SSL_set_tlsext_host_name(ssl, const_cast<char*>(host.c_str())) == 1;
  // By now made owns ssl and context, so this return and the later failures free both through the
  // destructor.
  if (!named) return KDB_CLIENT_TLS;
  for (;;) {
    // SSL_get_error consults the thread's error queue as well as the result; a leftover entry
    // could make a plain want-read look like a failure.
    ERR_clear_error();
    const int result = SSL_connect(ssl);
    if (result == 1) break;
    const int kind = SSL_get_error(ssl, result);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return KDB_CLIENT_TLS;
    }
    const int ready = wait_for(fd, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
    if (ready <= 0) return ready == 0 ? KDB_CLIENT_TIMEDOUT : KDB_CLIENT_DISCONNECTED;
  }
  *session = std::move(made);
  return 0;
}

// SSL_shutdown sends close_notify through the socket and does not wait for the peer's, so fd must
// still be open here.
TlsSession::~TlsSession() {
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

ssize_t TlsSession::write(const char* bytes, size_t n) {
  ERR_clear_error();
  const int result = SSL_write(ssl_, bytes, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (result > 0) return result;
  const int kind = SSL_get_error(ssl_, result);
  ERR_clear_error();
  return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

ssize_t TlsSession::read(char* bytes, size_t n) {
  ERR_clear_error();
  const int result = SSL_read(ssl_, bytes, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (result > 0) return result;
  const int kind = SSL_get_error(ssl_, result);
  ERR_clear_error();
  if (kind == SSL_ERROR_SSL) refused_ = true;
  return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

}  // namespace kestrune::rpc
