// The administration program's replica-status call: a connection of its
// own to KDB_ADMIN_PROGRAM, one call, and a copy of the reply into plain
// C++ values.
#include "kestrune/replica_status.h"

#include <errno.h>

#include <cstring>
#include <new>

#include "admin_records.h"
#include "kestrune/rpc_calls.h"

namespace kestrune {
namespace {

xdrproc_t void_codec() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(&xdr_void)); }

// A std::string made from a null pointer is undefined, so null becomes the empty string.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Copies the decoded reply; throws std::bad_alloc only.
void copy_reply(const admin_replica_status_reply& r, ReplicaStatusReport* out) {
  out->replicated = r.replicated != 0;
  out->member_id = r.member_id;
  out->role = text(r.role);
  out->term = r.term;
  out->leader_id = r.leader_id;
  out->leader_host = text(r.leader_host);
  out->applied_index = r.applied_index;
  out->members_total = r.members_total;
  out->members.clear();
  out->members.reserve(r.members.members_len);
  for (u_int i = 0; i < r.members.members_len; ++i) {
    const admin_replica_member& m = r.members.members_val[i];
    // text copies the strings, because the reply's own go with free_reply.
    out->members.push_back(ReplicaMember{m.id, text(m.address), text(m.role), m.applied_index, m.lagging != 0});
  }
}

}  // namespace

// Asks one server for its replica status over a connection that closes on return. *out is written
// only when the answer is 0; after a failure it keeps what it held.
int replica_status_get(const RemoteOptions& options, ReplicaStatusReport* out) {
  if (out == nullptr) return EINVAL;
  int status = 0;
  std::unique_ptr<rpc::Connection> conn =
      rpc::Connection::open(options, KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, &status);
  if (conn == nullptr) return status;
  admin_replica_status_reply reply{};
  const auto reply_codec = reinterpret_cast<xdrproc_t>(xdr_admin_replica_status_reply);
  status = conn->call(KESTRUNE_ADMIN_REPLICA_STATUS, void_codec(), nullptr, reply_codec, &reply);
  if (status != 0) return status;
  status = reply.status;
  if (status == 0) {
    try {
      // Filled aside and then moved, so that running out of memory halfway leaves *out as it was.
      // The exception is caught here so that free_reply below still runs.
      ReplicaStatusReport copy;
      copy_reply(reply, &copy);
      *out = std::move(copy);
    } catch (const std::bad_alloc&) {
      status = ENOMEM;
    }
  }
  // Reached with a refusal from the server too: that is also a decoded reply.
  conn->free_reply(reply_codec, &reply);
  return status;
}

// Adds or removes a member of the set. Only an addition needs an address, of at most
// KESTRUNE_ADMIN_ADDRESS_MAX bytes without its terminator; a removal goes by id alone.
int replica_change(const RemoteOptions& options, bool remove, uint64_t id, const char* address) {
  if (!remove && (address == nullptr || std::strlen(address) > KESTRUNE_ADMIN_ADDRESS_MAX)) return EINVAL;
  int status = 0;
  std::unique_ptr<rpc::Connection> conn =
      rpc::Connection::open(options, KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, &status);
  if (conn == nullptr) return status;
  admin_replica_change_args args{};
  args.remove = remove ? 1 : 0;
  args.id = id;
  // An XDR string may be empty but not null, so a removal sends "" whatever address it was given.
  // The cast is for the argument's char* type; encoding only reads the bytes.
  args.address = const_cast<char*>(remove || address == nullptr ? "" : address);
  int reply = 0;
  status = conn->call(KESTRUNE_ADMIN_REPLICA_CHANGE, reinterpret_cast<xdrproc_t>(xdr_admin_replica_change_args), &args,
                      reinterpret_cast<xdrproc_t>(xdr_int), &reply);
  // A failed call leaves no answer in reply, so its own code comes first; a call that went through
  // (status 0) gives the server's, such as 0 or an error.
  return status != 0 ? status : reply;
}

}  // namespace kestrune
