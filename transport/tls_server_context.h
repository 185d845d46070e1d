// The server's TLS configuration, made once at start-up: its certificate
// and key and, for mutual TLS, the CA bundle that client certificates must
// verify against. TLS 1.3 only; no session tickets (every connection makes
// a full handshake, and nothing about a session is kept between them).
#ifndef KESTRUNE_TRANSPORT_TLS_SERVER_CONTEXT_H
#define KESTRUNE_TRANSPORT_TLS_SERVER_CONTEXT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace kestrune {

class TlsServerContext {
 public:
  // Reads the PEM files: `certificate` (the server's certificate, followed
  // by any intermediates), `key` (its private key, which must match it) and
  // `client_ca` ("" for none: clients present no certificate; otherwise
  // every client must present one that verifies against this bundle). Null
  // when a file cannot be read or does not hold what it should, with *why
  // "FILE: reason".
  static std::unique_ptr<TlsServerContext> load(const std::string& certificate, const std::string& key,
                                                const std::string& client_ca, std::string* why);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* get() const { return context_; }
  // True when clients must present a certificate that verifies.
  bool verifies_clients() const { return verifies_clients_; }

 private:
  TlsServerContext(SSL_CTX* context, bool verifies_clients)
      : context_(context), verifies_clients_(verifies_clients) {}
  SSL_CTX* context_;
  bool verifies_clients_;
};

// The text of the oldest error on OpenSSL's queue of this thread, or
// `otherwise` when it is empty; the queue is cleared.
std::string tls_error_text(const char* otherwise);

}  // namespace kestrune

#endif
