// Whether a call on a plain TCP connection may be served while TLS is
// required: only the null procedure is (it is how a client probes for
// STARTTLS, and how rpcinfo and start-up checks find the server). Calls on
// the Unix socket and over TLS are none of its business.
#ifndef KESTRUNE_TRANSPORT_TLS_ADMISSION_H
#define KESTRUNE_TRANSPORT_TLS_ADMISSION_H

#include <cstdint>

#include "transport/peer_identity.h"

namespace kestrune {

// True when the call of `procedure` from `peer` must be refused with
// AUTH_ERROR / AUTH_TOOWEAK because `tls_required` and it came over plain TCP.
bool tls_required_refuses(const PeerIdentity& peer, bool tls_required, uint32_t procedure);

}  // namespace kestrune

#endif
