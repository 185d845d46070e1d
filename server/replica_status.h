// The administration program's replica-status procedure
// (KESTRUNE_ADMIN_REPLICA_STATUS): this member's view of the replica set it
// belongs to, which clients ask to find the leader. The view comes from
// whatever runs the member's consensus (its source); a server that runs
// none has no source and answers that it is in no replica set.
//
// Single-threaded, like the whole server: the source is called on the
// server's thread, once per call of the procedure.
#ifndef KESTRUNE_SERVER_REPLICA_STATUS_H
#define KESTRUNE_SERVER_REPLICA_STATUS_H

#include <cstdint>
#include <string>
#include <vector>

#include "admin_records.h"

namespace kestrune {

// One member of the set as this member sees it.
struct ReplicaMemberView {
  uint64_t id = 0;
  std::string address;         // where it listens for the others, "host:port"
  std::string role;            // "voter", "standby" or "spare"
  uint64_t applied_index = 0;  // 0: not known here
  bool lagging = false;        // flagged as not catching up with the leader
};

// This member's view of its replica set.
struct ReplicaStatusView {
  bool replicated = false;  // false: in no replica set; every other field is then ignored
  uint64_t member_id = 0;
  std::string role;         // "leader", "follower", "candidate" or "unavailable"
  uint64_t term = 0;
  uint64_t leader_id = 0;   // 0: no leader known
  std::string leader_host;  // the host part of the leader's address (replica_address_host); "": none known
  uint64_t applied_index = 0;
  std::vector<ReplicaMemberView> members;
};

// Makes `source` the one the procedure asks from now on; null: the server
// is in no replica set (the state at start-up). The source must not block:
// it answers what the member knows now. It may throw std::bad_alloc, which
// the procedure answers as it answers a reply it cannot build.
void set_replica_status_source(ReplicaStatusView (*source)());

// The host part of a member's address: "192.0.2.1" of "192.0.2.1:7100",
// "::1" of "[::1]:7100", the whole address when it has no port. Throws
// std::bad_alloc only.
std::string replica_address_host(const std::string& address);

// The reply, in static storage that lives until the next call (which
// releases it): the source's view, or replicated FALSE with nothing else
// when there is no source. Texts longer than their bound
// (KESTRUNE_ADMIN_ROLE_MAX, KESTRUNE_ADMIN_ADDRESS_MAX) are cut to it, and
// the members beyond KESTRUNE_ADMIN_MEMBERS_MAX are left out (members_total
// counts them all), so that the reply always encodes. Status EACCES and
// nothing else for a caller without the read right on any home.
// Null when the reply cannot be built for want of memory, which the
// dispatcher answers with SYSTEM_ERR. The argument is the null procedure's
// empty one.
admin_replica_status_reply* admin_replica_status_entry(void* unused);

}  // namespace kestrune

#endif
