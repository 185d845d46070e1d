// One connection's TLS session on the server's side: the handshake that
// follows the STARTTLS reply, run a step at a time inside the transport's
// loop, and then the reads and writes of the connection's records. Nothing
// here blocks: a step that needs the socket says which way, and the
// connection waits for that epoll event.
#ifndef KESTRUNE_TRANSPORT_TLS_CHANNEL_H
#define KESTRUNE_TRANSPORT_TLS_CHANNEL_H

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/peer_identity.h"
#include "transport/tls_server_context.h"

namespace kestrune {

class TlsChannel {
 public:
  // A session over `fd` (which the caller keeps open while the channel
  // lives) under `context`, as the server's side; null when memory runs out.
  static std::unique_ptr<TlsChannel> accept(const TlsServerContext& context, int fd);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  enum class Step { kDone, kWantRead, kWantWrite, kFailed };
  // Runs the handshake as far as the socket allows. kDone once it is
  // finished (principal() is then known); kWantRead / kWantWrite when it
  // waits for the socket; kFailed when it cannot succeed, with
  // failure() and failure_text() saying why.
  Step handshake();
  PeerRefusal failure() const { return failure_; }
  const std::string& failure_text() const { return failure_text_; }
  // The epoll events the handshake waits for now.
  uint32_t handshake_events() const;
  // After the handshake: the name of the client's certificate (its first
  // DNS subjectAltName, else its first email one, else its first URI one,
  // else its subject's CN; names holding control characters are passed
  // over), "anonymous" when it presented none, or "" when it presented one
  // that names nothing usable: no name, or "anonymous" or "uid:N", which
  // name peers that have no certificate.
  std::string principal() const;

  // Reads plaintext into `bytes`: the count (> 0), 0 at the end of the
  // stream, -1 when nothing can be read now, -2 when the session failed.
  ssize_t read(char* bytes, size_t n);
  // Writes plaintext, as far as the socket takes it now (a TLS record at a
  // time): the count (> 0), -1 when the socket takes nothing now, -2 when
  // the session failed. A write that answers -1 must be repeated with at
  // least the same bytes first (they may have moved).
  ssize_t write(const char* bytes, size_t n);
  // True when plaintext or a record already read from the socket waits in
  // the session: epoll does not see it, so the reader must go on.
  bool pending() const { return SSL_has_pending(ssl_) == 1; }

 private:
  explicit TlsChannel(SSL* ssl) : ssl_(ssl) {}
  void note_failure(int result);
  SSL* ssl_;
  bool wants_write_ = false;
  PeerRefusal failure_ = PeerRefusal::kHandshakeFailed;
  std::string failure_text_;
};

}  // namespace kestrune

#endif
