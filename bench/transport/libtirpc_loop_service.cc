// The server as first built on the runtime's own TCP service loop
// (svctcp_create, svc_register, svc_run), for comparison only: this
// definition of run_service takes the place of the server's own (the
// linker then leaves run_service.cc out of this executable). It writes the
// same three messages and ends with the same exit status as run_service.
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <cstdio>
#include <cstdlib>

#include "rpc_records.h"
#include "server/dispatch.h"
#include "server/run_service.h"

namespace kestrune {

void run_service() {
  (void)pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
  SVCXPRT* transport = svctcp_create(RPC_ANYSOCK, 0, 0);
  if (transport == nullptr) {
    std::fputs("cannot create tcp service.", stderr);
    std::exit(1);
  }
  if (!svc_register(transport, DB_SERVERPROG, DB_SERVERVERS, dispatch_request, IPPROTO_TCP)) {
    std::fputs("unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp).", stderr);
    std::exit(1);
  }
  svc_run();
  std::fputs("svc_run returned", stderr);
  std::exit(1);
}

}  // namespace kestrune
