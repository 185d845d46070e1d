// The dispatch routine of program DB_SERVERPROG version DB_SERVERVERS:
// called once per call by the transport's loop.
#ifndef KESTRUNE_SERVER_DISPATCH_H
#define KESTRUNE_SERVER_DISPATCH_H

#include <rpc/rpc.h>

extern "C" {
// Decodes the call's arguments, calls the procedure's entry, sends its
// reply, releases the arguments and runs the timeout sweep. Procedure 0 gets
// an empty reply; numbers above 38 (and procedures this build does not
// serve) get PROC_UNAVAIL; arguments that do not decode get GARBAGE_ARGS.
// Neither of those three runs the sweep. Ends the process with status 1,
// after "unable to free arguments" on standard error, when decoded
// arguments cannot be released.
void dispatch_request(struct svc_req* request, SVCXPRT* transport);
}

#endif
