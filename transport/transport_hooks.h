// What the program around a transport learns from it and lends it: the
// transport knows nothing of the service it carries beyond its dispatch
// routines (ServiceProgram), so everything else it needs reaches it here.
// Every member may stay null.
#ifndef KESTRUNE_TRANSPORT_TRANSPORT_HOOKS_H
#define KESTRUNE_TRANSPORT_TRANSPORT_HOOKS_H

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>

#include "transport/peer_identity.h"

namespace kestrune {

struct TransportHooks {
  // Points at the name that leads every line the transport writes on
  // standard error. Read at each line, so the name may be set after the
  // transport was made; "kestrune_db_svc" while it (or what it points at)
  // is null. What it points at must outlive the transport.
  const char* const* program_name = nullptr;
  // A connection was accepted.
  void (*connection_opened)() = nullptr;
  // `count` connections closed (several at once when the transport goes).
  void (*connections_closed)(size_t count) = nullptr;
  // Runs once at the end of every turn, after the turn's calls (if any)
  // were served and before any of their replies is sent: work that the
  // turn's calls share (one flush of everything they committed, say) goes
  // here, so that no reply leaves before it is done. A turn ends at least
  // whenever the loop wakes: for an event, a call read ahead, or a
  // deadline of the transport's own.
  void (*end_of_turn)() = nullptr;
  // Asked once the turn's calls were served, before end_of_turn: how many
  // microseconds the turn may go on waiting for more calls to serve in it
  // (0 or less: none). The transport serves what arrives in that time and
  // asks again, until the answer is 0 or the loop must stop. Lets calls
  // that are on their way share the turn's work (a flush) instead of
  // waiting for the next one.
  int64_t (*gather_us)() = nullptr;
  // Asked before the loop waits for events: the longest it may wait, in
  // milliseconds, before the program wants a turn of its own (0: at once;
  // negative: no limit). The turn that ends then runs end_of_turn as
  // every turn does, with no call served: work bound to a moment (handles
  // that expire) is done there.
  int64_t (*wake_in_ms)() = nullptr;
  // Asked after end_of_turn, in every turn, for the ticket of each reply
  // held with transport_hold_reply whose ticket has not settled yet: true
  // once the ticket is settled, with *status its outcome (0 leaves the
  // reply as it is; any other value replaces the first word of its
  // results, its status, before it is sent); false while it is not, and
  // the reply stays held for a later turn. Lets a reply be encoded when its
  // call is served although its outcome is known only once work shared
  // with other calls is done, in this turn or a later one. While null,
  // every ticket settles at once with 0. A program that leaves tickets
  // unsettled at the end of a turn must make the loop wake again for them
  // (an event it waits for, or wake_in_ms).
  bool (*ticket_settled)(uint64_t ticket, int* status) = nullptr;
  // A connection's identity came or went: (null, new) when it is accepted,
  // (old, new) when it changes (a TLS handshake proved a certificate's
  // name), (old, null) when the connection is freed. Lets the program count
  // connections per principal.
  void (*peer_changed)(const PeerIdentity* before, const PeerIdentity* after) = nullptr;
  // The transport refused a peer, or one of its calls, before any procedure
  // ran (the peer's line on standard error says so too, rate-limited).
  void (*peer_refused)(const PeerIdentity& peer, PeerRefusal why) = nullptr;
};

// Holds the reply just queued on xprt (by svc_sendreply in the dispatch
// routine, with results that begin with a 32-bit status) until `ticket` (an
// opaque value of the program's, not 0) is settled (ticket_settled); the
// replies queued after it on the same connection wait behind it, so that a
// connection's replies keep the order of its calls. Does nothing when that
// reply could not be queued, has no status (not an accepted success with
// results) or xprt is not a connection of this transport's kind. When no
// memory is left to hold it, the reply is withdrawn unsent and the
// connection closes after sending the replies queued before it.
void transport_hold_reply(SVCXPRT* xprt, uint64_t ticket);

}  // namespace kestrune

#endif
