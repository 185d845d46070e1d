// The client's side of RPC over TLS on a connection to the server: the
// STARTTLS probe (a null call with an AUTH_TLS credential), then the TLS
// 1.3 handshake on the same socket, then the session that the connection's
// records go through.
#ifndef KESTRUNE_CLIENT_TLS_SESSION_H
#define KESTRUNE_CLIENT_TLS_SESSION_H

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kestrune/client.h"

namespace kestrune::rpc {

class TlsSession {
 public:
  // Probes the server on `fd` (connected, nothing sent on it yet) and runs
  // the handshake, each step waiting at most `timeout_ms`. The server's
  // certificate must verify against options.tls_ca (the system's trust
  // store when null) and name `host` (a DNS name, or an IP address among
  // its IP subjectAltNames); options.tls_certificate and tls_key, when
  // set, are presented as the client's. 0 with *session set;
  // KDB_CLIENT_NOTLS when the server does not answer STARTTLS;
  // KDB_CLIENT_TLS when the handshake fails or a file cannot be used;
  // KDB_CLIENT_TIMEDOUT; KDB_CLIENT_DISCONNECTED; EINVAL for a certificate
  // without its key or a key without its certificate; ENOMEM. The caller
  // keeps `fd` and closes it after the session.
  static int start(int fd, const std::string& host, const RemoteOptions& options, uint32_t timeout_ms,
                   std::unique_ptr<TlsSession>* session);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // As send(2) and recv(2) without waiting: the count; 0 when nothing can
  // go or come now; -1 when the session failed or (read) ended. A write
  // that answered 0 is repeated with at least the same bytes (they may
  // have moved).
  ssize_t write(const char* bytes, size_t n);
  ssize_t read(char* bytes, size_t n);
  // True when plaintext waits in the session: poll(2) does not see it.
  bool pending() const { return SSL_has_pending(ssl_) == 1; }
  // True once a read failed on a TLS error rather than the end of the
  // stream: the server refused the session (a TLS 1.3 server checks the
  // client's certificate after the client's handshake is done, so its
  // refusal comes with the first reply).
  bool refused() const { return refused_; }

 private:
  TlsSession(SSL_CTX* context, SSL* ssl) : context_(context), ssl_(ssl) {}
  SSL_CTX* context_;
  SSL* ssl_;
  bool refused_ = false;
};

}  // namespace kestrune::rpc

#endif
