// The administration program's principals procedure
// (KESTRUNE_ADMIN_PRINCIPALS): every owner holding a connection or a handle
// now, and the refusals since start-up by reason (platform/admin_records.x
// names them). It lives with the server because only the server knows the
// owners' names (server/owners.h).
#ifndef KESTRUNE_SERVER_PRINCIPALS_REPORT_H
#define KESTRUNE_SERVER_PRINCIPALS_REPORT_H

#include "admin_records.h"
#include "transport/peer_identity.h"

namespace kestrune {

// The reply, in static storage that lives until the next call (which
// releases it); status EACCES and empty lists for a caller without admin on
// the server. Null when the lists cannot be allocated, which the dispatcher
// answers with SYSTEM_ERR. The argument is the null procedure's empty one.
admin_principals_reply* admin_principals_entry(void* unused);

// Counts one refusal of the transport's (its peer_refused hook).
void note_peer_refusal(const PeerIdentity& peer, PeerRefusal why);

// The reason's name as the reply gives it ("plain-remote", ...).
const char* peer_refusal_name(PeerRefusal why);

}  // namespace kestrune

#endif
