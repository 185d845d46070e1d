#include "server/run_service.h"

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "platform/runtime_leaks.h"
#include "rpc_records.h"
#include "server/dispatch.h"
#include "server/rpc_transport.h"


namespace kestrune {
namespace {

// Every client holds a descriptor for as long as it stays connected; the
// soft limit (often 1024) would refuse clients long before the system must.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void run_service() {
  raise_descriptor_limit();
  {
    RuntimeLeaksIgnored runtime_leaks;
    (void)pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
  }
  static const ServiceProgram program{DB_SERVERPROG, DB_SERVERVERS, dispatch_request};
  // Lives until the process ends; nothing outlives it that could reach it.
  static RpcTransport transport(program);
  if (transport.listen() != 0) {
    std::fputs("cannot create tcp service.", stderr);
    std::exit(1);
  }
  bool registered;
  {
    // Without a port mapper, the runtime loses an address block here.
    RuntimeLeaksIgnored runtime_leaks;
    registered = pmap_set(DB_SERVERPROG, DB_SERVERVERS, IPPROTO_TCP, transport.port());
  }
  if (!registered) {
    std::fputs("unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp).", stderr);
    std::exit(1);
  }
  (void)transport.serve();
  std::fputs("svc_run returned", stderr);
  std::exit(1);
}

}  // namespace kestrune
