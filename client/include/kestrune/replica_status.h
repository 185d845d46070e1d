// A server's view of the replica set it belongs to, read from its
// administration program (KDB_ADMIN_PROGRAM, <kestrune/server_stats.h>):
// which member it is, its role, the term, the leader it knows of and every
// member. remote_env_create asks it to find the leader when
// RemoteOptions::hosts is set; operators read it with
// `kestrune_db replica-status`. Reading it changes nothing on the server.
#ifndef KESTRUNE_REPLICA_STATUS_H
#define KESTRUNE_REPLICA_STATUS_H

#include <kestrune/client.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// One member of the set, as the member asked sees it.
struct ReplicaMember {
  uint64_t id = 0;             // its id in the set, never 0
  std::string address;         // where it listens for the other members, "host:port"
  std::string role;            // "voter", "standby" or "spare"; a newer server may name more
  uint64_t applied_index = 0;  // the last log entry it applied, as far as the member asked knows; 0: not known
  bool lagging = false;        // flagged as not catching up with the leader
};

struct ReplicaStatusReport {
  // false: the server is in no replica set (it serves every call itself)
  // and every field below is 0 or empty.
  bool replicated = false;
  uint64_t member_id = 0;     // the member asked
  std::string role;           // its role: "leader", "follower", "candidate" or "unavailable" (it serves nothing now)
  uint64_t term = 0;
  uint64_t leader_id = 0;     // 0: it knows of no leader
  std::string leader_host;    // the name the leader's port mapper is reached by; "": no leader known
  uint64_t applied_index = 0; // the last log entry the member asked applied
  uint64_t members_total = 0; // members of the set; members lists at most 64 of them
  std::vector<ReplicaMember> members;
};

// Asks the server that `options` reach (host or Unix socket, TLS, the call
// timeout; hosts is not used) for its view of its replica set, over a
// connection of its own. On 0, *out holds it (what it held before is
// replaced). Errors as server_stats_get's: EINVAL (null out);
// KDB_CLIENT_NOSERVER; KDB_CLIENT_UNSUPPORTED (a server that offers the
// administration program without this procedure: one too old to be in a
// replica set); KDB_CLIENT_TIMEDOUT; KDB_CLIENT_DISCONNECTED;
// KDB_CLIENT_PROTOCOL; EACCES (the server's access file grants this client
// no right on any home); ENOMEM; over TLS also KDB_CLIENT_NOTLS and
// KDB_CLIENT_TLS. On error *out is left as it was.
int replica_status_get(const RemoteOptions& options, ReplicaStatusReport* out);

// Asks the server that `options` reach (as replica_status_get does; hosts
// is not used), which must lead its replica set, to add member `id`
// listening at `address` ("host:port"; a spare that receives the log, then a
// voter once it has caught up) or, with remove, to take member `id` out.
// The server starts the change and answers at once: 0 (replica_status's
// member list shows it done); KDB_SERVER_NOT_LEADER on a member that does
// not lead; EBUSY while another change is under way; EINVAL for an id of 0,
// an address that is not "host:port", adding a voter already there (a spare
// at that address, left by a change a failover cut short, is made a voter),
// removing one that is not, or a server in no replica set; EACCES without
// admin on home "*"; the connection's errors as replica_status_get's.
int replica_change(const RemoteOptions& options, bool remove, uint64_t id, const char* address);

}  // namespace kestrune

#endif  // KESTRUNE_REPLICA_STATUS_H
