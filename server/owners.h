// Owners: whom a call's handles belong to. A principal proved by the
// transport (a certificate's name, "uid:N") is one owner however many
// connections it has; anonymous peers are one owner per host
// ("anonymous@192.0.2.7"), so that one host cannot reach another's handles.
// Each owner gets a small number, never handed out again, which the handle
// table stamps on the entries the owner makes (handle_set_caller_owner) and
// the quota counts by (handles/client_quota.h).
//
// Single-threaded, like the whole server.
#ifndef KESTRUNE_SERVER_OWNERS_H
#define KESTRUNE_SERVER_OWNERS_H

#include <cstdint>
#include <string>

#include "transport/peer_identity.h"

namespace kestrune {

// The owner's name of a peer, as server-stat shows it: its principal, or
// "anonymous@HOST". Two owners may show the same name (a certificate named
// "anonymous@192.0.2.7"), never share a number.
std::string owner_key(const PeerIdentity& peer);

// The number of the peer's owner, made on first sight; 0 only when no
// memory is left to keep a new owner (the caller must then refuse the
// call: 0 names no owner, and sees every handle).
uint32_t owner_of(const PeerIdentity& peer);

// owner_of for the identity a connection of the transport holds, the one
// the transport passes to peer_changed: remembered from that hook, so that
// a call pays no lookup by name. Falls back on owner_of for any other.
uint32_t owner_of_connection(const PeerIdentity* peer);

// The name of owner `owner`, or null for a number not in use.
const std::string* owner_name(uint32_t owner);

// The transport's peer_changed hook: counts each connection for its owner
// (client_owner_connection) as it comes, changes principal and goes.
void owners_peer_changed(const PeerIdentity* before, const PeerIdentity* after);

// Forgets every owner (tests); numbers are not handed out again.
void owners_reset();

}  // namespace kestrune

#endif
