/*
 * Carries the load generator's bytes either over a plain socket or through an OpenSSL session,
 * chosen per descriptor. stream_use_tls fills the shared context first; stream_connect then probes
 * in plain text, shakes hands and files the session under its descriptor. Sending, receiving and
 * closing look the session up there and fall back to the socket call when there is none.
 */
#include "bench/compare/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "bench/support/loopback_socket.h"
#include "record_marking.h"

namespace kestrune::bench {
namespace {

// Null means plain sockets; stream_connect reads it without a lock, so it must be set before
// connecting threads start.
SSL_CTX* context = nullptr;
// Indexed by descriptor; each slot is written by the thread that owns the
// connection, before it is used.
std::vector<SSL*> sessions(size_t{1} << 16, nullptr);

// A negative descriptor or one past the table gives null, which callers treat as a plain
// connection.
SSL* session_of(int fd) { return fd >= 0 && static_cast<size_t>(fd) < sessions.size() ? sessions[fd] : nullptr; }

uint32_t word_at(const char* at) {
  uint32_t net;
  std::memcpy(&net, at, 4);
  return ntohl(net);
}

// Loops because recv may return fewer bytes than asked; a peer that closes early is a failure. It
// takes no byte beyond n.
bool receive_exactly(int fd, char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, bytes, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The null call with an AUTH_TLS credential, answered with STARTTLS.
bool probe(int fd) {
  // Ten words make 40 bytes, and the record mark in front brings the call to 44. The reply is 36:
  // a mark with the last-fragment bit and length 32 (0x80000020), then the body.
  const uint32_t words[10] = {0x7e570001, 0, 2, 351457, 1, 0, 7, 0, 0, 0};
  char call[44];
  encode_record_mark(40, true, call);
  for (size_t i = 0; i < 10; ++i) {
    const uint32_t net = htonl(words[i]);
    std::memcpy(call + 4 + 4 * i, &net, 4);
  }
  char reply[36];
  return send_all(fd, call, sizeof call) && receive_exactly(fd, reply, sizeof reply) &&
         word_at(reply) == 0x80000020u && std::memcmp(reply + 24, "STARTTLS", 8) == 0 && word_at(reply + 32) == 0;
}

}  // namespace

bool stream_use_tls(const std::string& ca, const std::string& certificate, const std::string& key,
                    const std::string& groups, std::string* error) {
  context = SSL_CTX_new(TLS_client_method());
  // The chain stops at the first failure. The certificate is loaded before the key so that OpenSSL
  // can check that the two match.
  const bool ready = context != nullptr && SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
                     SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) == 1 &&
                     SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) == 1 &&
                     SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                     (groups.empty() || SSL_CTX_set1_groups_list(context, groups.c_str()) == 1);
  if (!ready) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    *error = text;
    return false;
  }
  // Without this a client handshake would go through even when the server's certificate does not
  // verify.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return true;
}

int stream_connect(uint16_t port, std::string* error) {
  const int fd = connect_loopback(port);
  if (fd < 0 || context == nullptr) {
    if (fd < 0 && error != nullptr) *error = "cannot connect";
    return fd;
  }
  if (static_cast<size_t>(fd) >= sessions.size() || !probe(fd)) {
    if (error != nullptr) *error = "the server did not answer STARTTLS";
    ::close(fd);
    return -1;
  }
  SSL* ssl = SSL_new(context);
  // The certificate must also name localhost. SSL_free accepts null, and it leaves the descriptor
  // open, hence the separate close.
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_set1_host(ssl, "localhost") != 1 || SSL_connect(ssl) != 1) {
    if (error != nullptr) *error = "TLS handshake failed";
    SSL_free(ssl);
    ::close(fd);
    return -1;
  }
  sessions[fd] = ssl;
  return fd;
}

bool stream_send_all(int fd, const char* bytes, size_t n) {
  SSL* ssl = session_of(fd);
  if (ssl == nullptr) return send_all(fd, bytes, n);
  while (n > 0) {
    // SSL_write takes an int length, so larger buffers go out in pieces of at most INT_MAX.
    const int sent = SSL_write(ssl, bytes, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (sent <= 0) return false;
    bytes += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

ssize_t stream_recv(int fd, char* bytes, size_t n) {
  SSL* ssl = session_of(fd);
  if (ssl == nullptr) return ::recv(fd, bytes, n, 0);
  const int got = SSL_read(ssl, bytes, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (got > 0) return got;
  // Only the peer's orderly TLS shutdown reads as end of stream; other failures give -1.
  return SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool stream_pending(int fd) {
  SSL* ssl = session_of(fd);
  return ssl != nullptr && SSL_pending(ssl) > 0;
}

void stream_close(int fd) {
  if (SSL* ssl = session_of(fd)) {
    (void)SSL_shutdown(ssl);
    SSL_free(ssl);
    // Cleared before the descriptor is closed, since the system may hand the same number to a new
    // connection at once.
    sessions[fd] = nullptr;
  }
  ::close(fd);
}

}  // namespace kestrune::bench
