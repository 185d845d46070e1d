#include "transport/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrune {
namespace {

// A file OpenSSL cannot open says so in its own words, without the
// system's reason; it is opened here first so the operator learns that.
bool readable(const std::string& path, std::string* why) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(file);
  return true;
}

bool refuse(const std::string& path, const char* what, std::string* why) {
  *why = path + ": " + what + " (" + tls_error_text("no detail") + ")";
  return false;
}

}  // namespace

std::string tls_error_text(const char* otherwise) {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return otherwise;
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  return text;
}

std::unique_ptr<TlsServerContext> TlsServerContext::load(const std::string& certificate, const std::string& key,
                                                         const std::string& client_ca, std::string* why) {
  ERR_clear_error();
  if (!readable(certificate, why) || !readable(key, why) || (!client_ca.empty() && !readable(client_ca, why))) {
    return nullptr;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    *why = "TLS: " + tls_error_text("out of memory");
    return nullptr;
  }
  std::unique_ptr<TlsServerContext> made(new TlsServerContext(context, !client_ca.empty()));
  bool ready = SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
               SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1;
  if (!ready) {
    *why = "TLS: " + tls_error_text("TLS 1.3 is not available");
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
    refuse(certificate, "not a PEM certificate", why);
    return nullptr;
  }
  FILE* key_file = std::fopen(key.c_str(), "rb");
  EVP_PKEY* private_key = key_file != nullptr ? PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr) : nullptr;
  if (key_file != nullptr) std::fclose(key_file);
  if (private_key == nullptr) {
    refuse(key, "not a PEM private key", why);
    return nullptr;
  }
  const bool key_taken = SSL_CTX_use_PrivateKey(context, private_key) == 1;
  EVP_PKEY_free(private_key);
  if (!key_taken || SSL_CTX_check_private_key(context) != 1) {
    refuse(key, ("the key does not match the certificate " + certificate).c_str(), why);
    return nullptr;
  }
  if (!client_ca.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(context, client_ca.c_str(), nullptr) != 1) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      refuse(client_ca, "holds no PEM CA certificate", why);
      return nullptr;
    }
    // The CAs' names go out in the handshake, so that a client with
    // several certificates picks the one that verifies.
    SSL_CTX_set_client_CA_list(context, names);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Replies are written as far as the socket takes them, from a buffer that
  // may move between attempts (it grows as replies queue).
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // A client that goes without close_notify ends its stream of whole
  // records like any other: the end of the stream, not an error.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  (void)SSL_CTX_set_num_tickets(context, 0);
  return made;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(context_); }

}  // namespace kestrune
