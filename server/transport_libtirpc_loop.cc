/*
 * Serves the RPC program over TCP on the library's own loop: clears an earlier port mapper entry,
 * creates the transport, registers dispatch_request for it, then blocks in svc_run.
 */
#include "server/transport_libtirpc_loop.h"

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <cstdio>
#include <cstdlib>

#include "rpc_records.h"
#include "server/dispatch.h"

namespace kestrune {

void run_service_on_libtirpc_loop() {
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
  // Reached only when the loop ends, which counts as failure.
  std::fputs("svc_run returned", stderr);
  std::exit(1);
}

}  // namespace kestrune
