// Who is at the other end of a connection, as far as the transport can
// tell: how it reached the server, the principal that name gives it, and
// the host it came from. The transport fills it in when the connection is
// accepted and again when a TLS handshake proves a certificate's name; the
// server's policy (rights, handle ownership, quotas) reads it for every
// call and decides nothing else by the socket.
#ifndef KESTRUNE_TRANSPORT_PEER_IDENTITY_H
#define KESTRUNE_TRANSPORT_PEER_IDENTITY_H

#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace kestrune {

enum class PeerChannel {
  kTcp,    // plain TCP: no proof of who the peer is
  kTls,    // TCP after a TLS handshake that verified a client certificate
  kLocal,  // the Unix socket: the kernel names the peer's user
};

struct PeerIdentity {
  PeerChannel channel = PeerChannel::kTcp;
  // The principal the peer's calls are made as: the certificate's name
  // (kTls), "uid:N" (kLocal), "anonymous" (kTcp).
  std::string principal = "anonymous";
  // The peer's numeric address without its port ("127.0.0.1", "::1");
  // "local" on the Unix socket. Anonymous peers of different hosts are
  // different owners of handles.
  std::string host;
  // The peer address is a loopback one (127.0.0.0/8, ::1, ::ffff:127.x),
  // or the peer is on the Unix socket.
  bool loopback = false;
  uid_t uid = static_cast<uid_t>(-1);  // kLocal only
};

// Why the transport refused a peer or its call before any procedure ran.
enum class PeerRefusal {
  kPlainRemote,       // protected mode: plain TCP from a host that is not loopback
  kTlsRequired,       // TLS is required and the call came over plain TCP
  kHandshakeFailed,   // the TLS handshake failed (garbage, no shared version or cipher)
  kBadCertificate,    // no client certificate, or one that does not verify against the CA
  kHandshakeTimeout,  // the handshake did not finish within its deadline
  kInjectedBytes,     // bytes followed the STARTTLS probe before the handshake
};

// The identity of a plain TCP peer at `peer` (anonymous, its host, whether
// it is loopback).
PeerIdentity tcp_peer_identity(const sockaddr_storage& peer, socklen_t peer_length);

// The identity of the peer of a call served on xprt, or null when xprt is
// not a connection of this transport (the runtime's own, a test's). Valid
// while the call is being served.
const PeerIdentity* transport_peer_identity(const SVCXPRT* xprt);

}  // namespace kestrune

#endif
