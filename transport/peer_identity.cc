/*
 * Turns a socket address into an identity that keeps the anonymous TCP defaults and gains a host
 * and a loopback flag.
 */
#include "transport/peer_identity.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace kestrune {

PeerIdentity tcp_peer_identity(const sockaddr_storage& peer, socklen_t peer_length) {
  PeerIdentity identity;
  char host[NI_MAXHOST] = "";
  // NI_NUMERICHOST avoids a wait on DNS; on failure host stays empty.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), peer_length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) == 0) {
    identity.host = host;
  }
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    identity.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    const in6_addr& a = in6->sin6_addr;
    identity.loopback = IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return identity;
}

}  // namespace kestrune
