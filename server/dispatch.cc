#include "server/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "handles/client_quota.h"
#include "handles/server_figures.h"
#include "handles/timeout_sweep.h"
#include "platform/codec.h"
#include "server/commit_gather.h"
#include "server/metrics_registry.h"
#include "server/procedure_table.h"
#include "transport/transport_hooks.h"

#include <kestrune/internal/commit_groups.h>
#include <kestrune/store.h>

namespace {

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

extern "C" void dispatch_request(struct svc_req* request, SVCXPRT* transport) {
  using kestrune::ArgumentArea;
  using kestrune::ProcedureRow;

  const u_long number = request->rq_proc;
  kestrune::server_figures_note_call(number);
  if (number == 0) {
    (void)svc_sendreply(transport, kestrune::void_codec(), nullptr);
    return;
  }
  // Latencies are measured only for the metrics endpoint: off, a call pays
  // nothing for them.
  const double dispatched_at = kestrune::metrics_on() ? monotonic_seconds() : 0;
  const ProcedureRow* row = kestrune::procedure_row(number);
  if (row == nullptr) {
    svcerr_noproc(transport);
    return;
  }

  ArgumentArea area;
  std::memset(&area, 0, sizeof area);
  if (!svc_getargs(transport, row->args_codec, reinterpret_cast<caddr_t>(&area))) {
    svcerr_decode(transport);
    // Whatever the codec allocated before it failed is still linked from the
    // area; release it, or every malformed call would leak.
    xdr_free(row->args_codec, reinterpret_cast<char*>(&area));
    return;
  }

  // Handles made by this call are charged to the connection it came on.
  const netbuf* caller = svc_getrpccaller(transport);
  kestrune::client_set_caller(transport->xp_fd, caller != nullptr ? caller->buf : nullptr,
                              caller != nullptr ? caller->len : 0);
  (void)kdb_commit_group_joined();  // forgets commits made outside any call
  void* reply = row->call(&area);
  kestrune::client_clear_caller();
  // A commit of this call joined a group that ends with the turn: its
  // success stands only if the group is stored.
  const uint64_t group = kdb_commit_group_joined();
  if (reply != nullptr) {
    kestrune::server_figures_note_status(number, *static_cast<const int*>(reply),
                                         kestrune::outside_transaction(number, area), group);
  }
  if (reply != nullptr && !svc_sendreply(transport, row->reply_codec, static_cast<char*>(reply))) {
    svcerr_systemerr(transport);
  } else if (reply != nullptr && group != 0 && *static_cast<const int*>(reply) == 0) {
    kestrune::transport_hold_reply_status(transport, group);
    kestrune::commit_gather().note_join(transport->xp_fd);
    if (kestrune::metrics_on()) kestrune::metrics_note_group_commit(group);
  }
  if (kestrune::metrics_on()) kestrune::metrics_note_call_seconds(number, monotonic_seconds() - dispatched_at);

  if (!svc_freeargs(transport, row->args_codec, reinterpret_cast<caddr_t>(&area))) {
    std::fputs("unable to free arguments", stderr);
    std::exit(1);
  }
  kestrune::timeout_sweep();
}
