// The administration program's figures call: a connection of its own to
// KDB_ADMIN_PROGRAM, one call of procedure 1, and a copy of the reply
// into plain C++ values.
#include "kestrune/server_stats.h"

#include <errno.h>

#include <new>

#include "admin_records.h"
#include "kestrune/rpc_calls.h"

namespace kestrune {
namespace {

// The connection is opened with the KESTRUNE_ pair of numbers; the build stops if the KDB_ pair
// ever differs from it.
static_assert(KDB_ADMIN_PROGRAM == KESTRUNE_ADMIN_PROG && KDB_ADMIN_VERSION == KESTRUNE_ADMIN_VERS);

// Both calls here take no argument, so they pass this codec, which encodes nothing, with a null
// argument pointer. The inner cast to void (*)() drops the parameter list first, a stepping stone
// that compilers accept between unlike function types without a cast warning.
xdrproc_t void_codec() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(&xdr_void)); }

// Building a std::string from a null pointer is undefined, so a null field becomes an empty
// string. The result owns its bytes and outlives free_reply.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Copies the decoded reply; throws std::bad_alloc only.
void copy_reply(const admin_figures_reply& r, ServerStats* out) {
  out->server_version = text(r.server_version);
  out->store_version = text(r.store_version);
  out->pid = r.pid;
  out->started_at = r.started_at;
  out->uptime_ms = r.uptime_ms;
  out->connections_open = r.connections_open;
  out->connections_accepted = r.connections_accepted;
  out->calls_total = r.calls_total;
  out->calls.clear();
  out->calls.reserve(r.calls.calls_len);
  for (u_int i = 0; i < r.calls.calls_len; ++i) {
    const admin_procedure_calls& c = r.calls.calls_val[i];
    out->calls.push_back(ServerProcedureCalls{c.number, text(c.name), c.calls});
  }
  out->live_environments = r.live_environments;
  out->live_transactions = r.live_transactions;
  out->live_databases = r.live_databases;
  out->live_cursors = r.live_cursors;
  out->txn_committed = r.txn_committed;
  out->txn_aborted = r.txn_aborted;
  out->txn_conflicts = r.txn_conflicts;
  out->quota_refusals = r.quota_refusals;
  out->homes_total = r.homes_total;
  out->io_threads = r.io_threads;
  out->homes.clear();
  out->homes.reserve(r.homes.homes_len);
  for (u_int i = 0; i < r.homes.homes_len; ++i) {
    const admin_home_figures& h = r.homes.homes_val[i];
    out->homes.push_back(
        ServerHomeFigures{text(h.name), text(h.directory), h.file_bytes, h.disk_bytes, h.files, h.status});
  }
}

void copy_principals(const admin_principals_reply& r, ServerStats* out) {
  // Set on no other path here, so an empty owner list can be told from a server that lacks the
  // procedure.
  out->principals_known = true;
  out->owners_total = r.owners_total;
  out->owners.clear();
  out->owners.reserve(r.owners.owners_len);
  for (u_int i = 0; i < r.owners.owners_len; ++i) {
    const admin_owner_figures& o = r.owners.owners_val[i];
    out->owners.push_back(ServerOwner{text(o.name), o.connections, o.handles});
  }
  out->refusals.clear();
  out->refusals.reserve(r.refusals.refusals_len);
  for (u_int i = 0; i < r.refusals.refusals_len; ++i) {
    const admin_refusal_figures& f = r.refusals.refusals_val[i];
    out->refusals.push_back(ServerRefusal{text(f.reason), f.count});
  }
}

// The owners and refusals into *copy: 0 (also from a server without the
// procedure, which leaves principals_known false), or the call's status.
int get_principals(rpc::Connection& conn, ServerStats* copy) {
  // Zeroed because XDR decoding allocates storage only where a pointer is null; a stray value
  // would be written through as if it were a buffer.
  admin_principals_reply reply{};
  const auto reply_codec = reinterpret_cast<xdrproc_t>(xdr_admin_principals_reply);
  int status = conn.call(KESTRUNE_ADMIN_PRINCIPALS, void_codec(), nullptr, reply_codec, &reply);
  // Answering 0 lets server_stats_get still hand out the figures it has already copied.
  if (status == KDB_CLIENT_UNSUPPORTED) return 0;
  if (status != 0) return status;
  status = reply.status;
  if (status == 0) {
    try {
      copy_principals(reply, copy);
    } catch (const std::bad_alloc&) {
      status = ENOMEM;
    }
  }
  // Reached after a nonzero reply status and after a failed copy too, since the decoded reply may
  // hold memory in either case.
  conn.free_reply(reply_codec, &reply);
  return status;
}

}  // namespace

int server_stats_get(const char* host, uint32_t timeout_ms, ServerStats* stats) {
  RemoteOptions options;
  options.host = host;
  options.call_timeout_ms = timeout_ms;
  return server_stats_get(options, stats);
}

int server_stats_get(const RemoteOptions& options, ServerStats* stats) {
  if (stats == nullptr) return EINVAL;
  int status = 0;
  std::unique_ptr<rpc::Connection> conn =
      rpc::Connection::open(options, KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, &status);
  if (conn == nullptr) return status;
  admin_figures_reply reply{};
  const auto reply_codec = reinterpret_cast<xdrproc_t>(xdr_admin_figures_reply);
  status = conn->call(KESTRUNE_ADMIN_FIGURES, void_codec(), nullptr, reply_codec, &reply);
  if (status != 0) return status;
  // The call's status tells whether a reply arrived; the server's own verdict travels inside that
  // reply and is looked at separately.
  status = reply.status;
  // Both replies are copied into this local, and *stats is assigned only once both have succeeded.
  // A failure of either, ENOMEM halfway through a list included, leaves the caller's object as it
  // was.
  ServerStats copy;
  if (status == 0) {
    try {
      copy_reply(reply, &copy);
    } catch (const std::bad_alloc&) {
      status = ENOMEM;
    }
  }
  conn->free_reply(reply_codec, &reply);
  if (status == 0) status = get_principals(*conn, &copy);
  if (status == 0) *stats = std::move(copy);
  return status;
}

}  // namespace kestrune
