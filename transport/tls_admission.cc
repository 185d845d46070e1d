/*
 * Three conditions must hold together to refuse; procedure 0 passes on every channel.
 */
#include "transport/tls_admission.h"

namespace kestrune {

bool tls_required_refuses(const PeerIdentity& peer, bool tls_required, uint32_t procedure) {
  return tls_required && peer.channel == PeerChannel::kTcp && procedure != 0;
}

}  // namespace kestrune
