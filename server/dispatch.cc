#include "server/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/server_figures.h"
#include "handles/caller_rights.h"
#include "handles/client_quota.h"
#include "handles/timeout_sweep.h"
#include "platform/bounded_xdr.h"
#include "platform/codec.h"
#include "procs/frame.h"
#include "server/metrics_registry.h"
#include "server/owners.h"
#include "server/procedure_table.h"
#include "server/turn_commits.h"
#include "transport/transport_hooks.h"

namespace {

// The right a row asks for, as the rights of handles/caller_rights.h name it.
uint32_t needed_right(uint32_t flags) {
  switch (kestrune::procedure_access(flags)) {
    case kestrune::ProcedureAccess::kAdmin: return kestrune::kRightAdmin;
    case kestrune::ProcedureAccess::kWrite: return kestrune::kRightWrite;
    case kestrune::ProcedureAccess::kRead: return kestrune::kRightRead;
    case kestrune::ProcedureAccess::kNone: break;
  }
  return 0;
}

// The byte arrays of a call's arguments point into its record for the
// guard's lifetime (kestrune_xdr_lend_begin): the transport keeps the
// record until the call has been dispatched, and the guard ends with the
// call's arguments released.
class LentArguments {
 public:
  LentArguments() { kestrune_xdr_lend_begin(); }
  ~LentArguments() { kestrune_xdr_lend_end(); }
  LentArguments(const LentArguments&) = delete;
  LentArguments& operator=(const LentArguments&) = delete;
};

// Runs the row's entry as `peer`, its new handles charged to the
// connection (fd, address; a connection of the transport's when fd is not
// -1); null when the peer's owner cannot be kept.
void* call_as(const kestrune::ProcedureTable& table, const kestrune::ProcedureRow& row, kestrune::ArgumentArea* area,
              const kestrune::PeerIdentity* peer, int fd, const netbuf* address) {
  uint32_t owner = 0;
  if (peer != nullptr) {
    owner = fd >= 0 ? kestrune::owner_of_connection(peer) : kestrune::owner_of(*peer);
    if (owner == 0) return nullptr;
    kestrune::caller_begin(owner, peer->principal, needed_right(row.flags));
  }
  if (table.works_on_handles) {
    kestrune::client_set_caller(fd, address != nullptr ? address->buf : nullptr, address != nullptr ? address->len : 0,
                                owner);
  }
  void* reply = row.call(area);
  if (table.works_on_handles) kestrune::client_clear_caller();
  kestrune::caller_end();
  return reply;
}

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

extern "C" void dispatch_request(struct svc_req* request, SVCXPRT* transport) {
  kestrune::dispatch_from_table(kestrune::database_procedures(), request, transport);
}

extern "C" void admin_dispatch_request(struct svc_req* request, SVCXPRT* transport) {
  kestrune::dispatch_from_table(kestrune::admin_procedures(), request, transport);
}

void* kestrune::dispatch_call_as(const ProcedureTable& table, u_long number, ArgumentArea* area,
                                 const PeerIdentity* peer) {
  const ProcedureRow* row = table.row(number);
  if (row == nullptr) return nullptr;
  return call_as(table, *row, area, peer, -1, nullptr);
}

void kestrune::dispatch_from_table(const ProcedureTable& table, struct svc_req* request, SVCXPRT* transport) {
  using kestrune::ArgumentArea;
  using kestrune::ProcedureRow;

  const u_long number = request->rq_proc;
  const bool counted = table.works_on_handles;
  if (counted) kestrune::server_figures_note_call(number);
  if (number == 0) {
    (void)svc_sendreply(transport, kestrune::void_codec(), nullptr);
    return;
  }
  // Latencies are measured only for the metrics endpoint: off, a call pays
  // nothing for them.
  const double dispatched_at = counted && kestrune::metrics_on() ? monotonic_seconds() : 0;
  const ProcedureRow* row = table.row(number);
  if (row == nullptr) {
    svcerr_noproc(transport);
    return;
  }

  const LentArguments lent;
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
  const netbuf* caller = counted ? svc_getrpccaller(transport) : nullptr;
  void* reply = call_as(table, *row, &area, kestrune::transport_peer_identity(transport), transport->xp_fd, caller);
  // A reply that claims a commit, or reports state a commit not yet
  // settled made, leaves only once the turn's commits have settled it.
  uint64_t held_for = 0;
  if (counted && reply != nullptr) {
    const kestrune::ReplyTicket ticket = kestrune::take_reply_ticket();
    held_for = kestrune::turn_commits().note_reply(row->flags, *static_cast<const int*>(reply),
                                                   kestrune::outside_transaction(number, area), ticket);
  }
  if (reply == nullptr || !svc_sendreply(transport, row->reply_codec, static_cast<char*>(reply))) {
    svcerr_systemerr(transport);
  } else if (held_for != 0) {
    kestrune::transport_hold_reply(transport, held_for);
    kestrune::turn_commits().note_queued(transport->xp_fd);
  }
  if (counted && kestrune::metrics_on()) kestrune::metrics_note_call_seconds(number, monotonic_seconds() - dispatched_at);

  if (!svc_freeargs(transport, row->args_codec, reinterpret_cast<caddr_t>(&area))) {
    std::fputs("unable to free arguments", stderr);
    std::exit(1);
  }
  if (counted) kestrune::timeout_sweep();
}
