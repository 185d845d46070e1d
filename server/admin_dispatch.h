// The dispatch routine of the administration program, KESTRUNE_ADMIN_PROG
// version KESTRUNE_ADMIN_VERS (platform/admin_records.x), served on the
// same transport as the database program. Its procedures only read: none
// touches a handle, a record or a client's quota, and none runs the
// timeout sweep.
#ifndef KESTRUNE_SERVER_ADMIN_DISPATCH_H
#define KESTRUNE_SERVER_ADMIN_DISPATCH_H

#include <rpc/rpc.h>

extern "C" {
// Procedure 0 gets an empty reply; procedure 1 the figures
// (admin_figures_reply), or SYSTEM_ERR when they cannot be gathered for
// lack of memory; procedures 2 to 4 begin, continue and end a hot backup
// (server/backup_sessions.h), answering their status in the reply;
// arguments that do not decode get GARBAGE_ARGS; every other number gets
// PROC_UNAVAIL.
void admin_dispatch_request(struct svc_req* request, SVCXPRT* transport);
}

#endif
