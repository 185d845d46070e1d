// The one dispatcher: serves a call of any program from its procedure table
// (server/procedure_table.h). The transport's loop calls the routine of the
// call's program once per call.
#ifndef KESTRUNE_SERVER_DISPATCH_H
#define KESTRUNE_SERVER_DISPATCH_H

#include <rpc/rpc.h>

#include "server/procedure_table.h"
#include "transport/peer_identity.h"

namespace kestrune {

// Decodes the call's arguments, calls the row's entry, sends its reply and
// releases the arguments; for a table whose calls work on handles it also
// counts the call, charges what it makes to its connection and then runs
// the timeout sweep. Procedure 0 gets an empty reply; numbers the table
// does not serve get PROC_UNAVAIL; arguments that do not decode get
// GARBAGE_ARGS; an entry that answers no reply gets SYSTEM_ERR. None of the
// first three runs the sweep. Ends the process with status 1, after "unable
// to free arguments" on standard error, when decoded arguments cannot be
// released.
//
// Every call is made as its peer (transport_peer_identity): its owner
// (server/owners.h) is the only one whose handles it finds and the one its
// new handles belong to, and its principal's rights judge it against the
// right the row's flags ask for (procedure_access). A call from no known
// peer is made as no one: it sees every handle and has every right.
void dispatch_from_table(const ProcedureTable& table, struct svc_req* request, SVCXPRT* transport);

// Runs the entry of procedure `number` of `table` on decoded arguments as
// `peer` (null: no one), exactly as dispatch_from_table runs it between
// decoding and replying, charging new handles to a connection of that
// peer's without a descriptor; for tests that drive the policy without a
// socket. Answers the entry's reply, or null when the number is not served
// or the peer's owner cannot be kept.
void* dispatch_call_as(const ProcedureTable& table, u_long number, ArgumentArea* area, const PeerIdentity* peer);

}  // namespace kestrune

extern "C" {
// The routine of program DB_SERVERPROG version DB_SERVERVERS: numbers above
// 38 (and procedures this build does not serve) get PROC_UNAVAIL.
void dispatch_request(struct svc_req* request, SVCXPRT* transport);

// The routine of the administration program, KESTRUNE_ADMIN_PROG version
// KESTRUNE_ADMIN_VERS, served on the same transport: procedure 1 answers
// the figures (admin/admin_figures.h), or SYSTEM_ERR when they cannot be
// gathered for lack of memory; 2 to 4 begin, continue and end a hot backup
// (admin/backup_sessions.h), answering their status in the reply; 5 the
// principals, 6 the replica set's status, 7 a change of its membership.
// None touches a handle, a record or a client's quota, none is counted
// among the database program's, and none runs the timeout sweep.
void admin_dispatch_request(struct svc_req* request, SVCXPRT* transport);
}

#endif
