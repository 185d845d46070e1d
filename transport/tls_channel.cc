/*
 * Drives OpenSSL over one connection's socket and turns its error codes into answers the
 * transport's loop can act on. accept builds the session, handshake is repeated until it stops
 * asking for the socket, and principal, read and write apply after that. OpenSSL's error queue
 * belongs to the thread and not to the session, so handshake, read and write clear it before they
 * start; an error left by another connection would otherwise be taken for their own.
 */
#include "transport/tls_channel.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>

#include <algorithm>
#include <climits>

#include "tls_socket_bio.h"

namespace kestrune {
namespace {

// A name usable as a principal: not empty, no control characters (it goes
// into log lines and access rules as it stands).
bool usable_name(const unsigned char* bytes, int length, std::string* name) {
  // A failed conversion to UTF-8 arrives here as a negative length.
  if (bytes == nullptr || length <= 0) return false;
  for (int i = 0; i < length; ++i) {
    // NUL is below 0x20 as well, so "a\0b" is refused whole and not cut to "a"; bytes from 0x80 up
    // pass.
    if (bytes[i] < 0x20 || bytes[i] == 0x7f) return false;
  }
  name->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  return true;
}

std::string alternative_name(X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return "";
  std::string found;
  // The outer loop runs over kinds, so preference beats position: an email entry listed before a
  // DNS one still loses to it.
  for (const int type : {GEN_DNS, GEN_EMAIL, GEN_URI}) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && found.empty(); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != type) continue;
      const ASN1_IA5STRING* text = name->d.ia5;  // dNSName, rfc822Name and URI are all IA5 strings
      (void)usable_name(ASN1_STRING_get0_data(text), ASN1_STRING_length(text), &found);
    }
    if (!found.empty()) break;
  }
  GENERAL_NAMES_free(names);
  return found;
}

std::string common_name(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  unsigned char* text = nullptr;
  // Allocates text on success and leaves it null on failure; OPENSSL_free below takes either.
  const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  std::string found;
  (void)usable_name(text, length, &found);
  OPENSSL_free(text);
  return found;
}

}  // namespace

std::unique_ptr<TlsChannel> TlsChannel::accept(const TlsServerContext& context, int fd) {
  SSL* ssl = SSL_new(context.get());
  if (ssl == nullptr) return nullptr;
  BIO* bio = tls_socket_bio(fd);
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  // The session now owns the BIO, and SSL_free releases both; passing it for both directions uses
  // up just one reference.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TlsChannel>(new TlsChannel(ssl));
}

TlsChannel::~TlsChannel() {
  // One attempt at saying goodbye; a peer that does not take it at once
  // does without.
  if (SSL_is_init_finished(ssl_)) (void)SSL_shutdown(ssl_);
  // A failed shutdown can leave errors on the thread's queue, where the next session would find
  // them.
  ERR_clear_error();
  SSL_free(ssl_);
}

TlsChannel::Step TlsChannel::handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return Step::kDone;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      wants_write_ = false;
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      wants_write_ = true;
      return Step::kWantWrite;
    default:
      note_failure(result);
      return Step::kFailed;
  }
}

void TlsChannel::note_failure(int result) {
  // Must come before the queue is cleared, because SSL_get_error looks at it.
  const int kind = SSL_get_error(ssl_, result);
  // Peeks, so that the error is still queued when tls_error_text takes it below.
  const unsigned long error = ERR_peek_error();
  const long verified = SSL_get_verify_result(ssl_);
  // The result is also X509_V_OK when the peer sent no certificate, hence the separate test for
  // that case.
  if (verified != X509_V_OK) {
    failure_ = PeerRefusal::kBadCertificate;
    failure_text_ = std::string("its certificate does not verify: ") + X509_verify_cert_error_string(verified);
  } else if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    failure_ = PeerRefusal::kBadCertificate;
    failure_text_ = "it presented no client certificate";
  } else if (error == 0 && (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN)) {
    failure_ = PeerRefusal::kHandshakeFailed;
    failure_text_ = "it closed the connection during the TLS handshake";
  } else {
    failure_ = PeerRefusal::kHandshakeFailed;
    failure_text_ = "TLS handshake failed: " + tls_error_text("no detail");
  }
  ERR_clear_error();
}

// Before the first step this is EPOLLIN, as the client speaks first.
uint32_t TlsChannel::handshake_events() const { return wants_write_ ? EPOLLOUT : EPOLLIN; }

std::string TlsChannel::principal() const {
  // Borrowed from the session, so it is not freed here.
  X509* certificate = SSL_get0_peer_certificate(ssl_);
  if (certificate == nullptr) return "anonymous";
  std::string name = alternative_name(certificate);
  if (name.empty()) name = common_name(certificate);
  // The names the server gives peers it cannot ask for a certificate are
  // not a certificate's to claim: its holder would get their rights.
  if (name == "anonymous" || name.rfind("uid:", 0) == 0) return "";
  return name;
}

ssize_t TlsChannel::read(char* bytes, size_t n) {
  ERR_clear_error();
  const int result = SSL_read(ssl_, bytes, static_cast<int>(std::min<size_t>(n, INT_MAX)));
  if (result > 0) return result;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:  // a key update's answer waits for room; the next write sends it
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:  // a failed socket, or a record that does not decrypt
      ERR_clear_error();
      return -2;
  }
}

ssize_t TlsChannel::write(const char* bytes, size_t n) {
  ERR_clear_error();
  // At most 1 MiB a call. A repeated write must not be shorter than the one that waited: if 500
  // KiB waited and the queue has since grown to 3 MiB, the retry offers 1 MiB, which still covers
  // it.
  const int result = SSL_write(ssl_, bytes, static_cast<int>(std::min<size_t>(n, size_t{1} << 20)));
  if (result > 0) return result;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return -1;
    default:
      ERR_clear_error();
      return -2;
  }
}

}  // namespace kestrune
