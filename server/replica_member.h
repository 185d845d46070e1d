// This server as a member of a replica set, when the configuration names
// one ([replication], server/replica_config.h). Every member keeps every
// registered home; the consensus engine (replication/replica_loop/) orders
// what the leader commits, and every member applies it in that order.
//
// On the leader, calls are served as on a server of its own, except:
//  - a commit writes nothing at once: its writes are captured
//    (kdb_replica_capture), the turn's commits of each home go to the log
//    as one entry, and the commit's reply waits until the entry is
//    committed on a majority and applied here (0), or is known lost
//    (ERR_OUTCOME_UNKNOWN; ERR_NOT_LEADER when it was never proposed);
//  - every other reply of a turn waits for a barrier proposed at the end
//    of the turn, so that a leader cut off from the majority never answers
//    from a state that a newer leader has moved on from (ERR_NOT_LEADER
//    then).
// A member serves only while it leads and has applied everything the set
// committed before its leadership (a barrier of its own term); otherwise
// every call that makes or uses a handle answers ERR_NOT_LEADER. When its
// leadership ends, every handle it holds is closed.
//
// Single-threaded, like the server; the consensus engine runs on a thread
// of its own that touches nothing here.
#ifndef KESTRUNE_SERVER_REPLICA_MEMBER_H
#define KESTRUNE_SERVER_REPLICA_MEMBER_H

#include <cstdint>
#include <string>
#include <vector>

#include "server/replica_settings.h"
#include "transport/rpc_transport.h"

namespace kestrune {

// Records the configuration's [replication] table: this server will be a
// member. Before replica_member_start.
void replica_member_configure(const ReplicationConfig& config);
// Whether the configuration made this server a member.
bool replica_member_configured();

// Makes this server a member: opens a handle of its own on every registered
// home (numbered by name, the same on every member), starts the consensus
// engine (creating its data directory), installs the serving gate, the
// commit store and the read barrier in the turn, and has the transport
// wake for what the engine hands over. After recovery of the homes, before
// the transport serves. Ends the process with status 1 and a message on
// standard error when any of it fails.
void replica_member_start(RpcTransport& transport);
// Stops the engine (its proposals in flight end as lost). At shutdown.
void replica_member_stop();

// What the member knows of the set, for the administration program.
struct ReplicaMemberState {
  bool member = false;  // false: a server of its own, nothing else set
  uint64_t id = 0;
  bool leader = false;   // leads, and serves
  bool leading = false;  // leads, still applying what came before its term
  uint64_t term = 0;
  uint64_t leader_id = 0;  // 0: none known
  std::string leader_address;  // the leader's "host:port" among the members
  uint64_t applied_index = 0;
  struct Member {
    uint64_t id = 0;
    std::string address;
    const char* role = "voter";  // "voter", "standby" or "spare"
  };
  // The configuration the member follows: at start-up the configured
  // members, then what the engine holds.
  std::vector<Member> members;
  // The membership change under way ("" when none), and how the last one
  // ended ("": none ended yet; else "done" or why it failed).
  std::string change;
  std::string last_change;
};
ReplicaMemberState replica_member_state();

// Membership, on the leader, one change at a time. Adding makes the member
// a spare that receives the log, then a voter once it has caught up;
// removing takes it out (the leader itself included: another member then
// leads). Starts the change and answers at once: 0; ERR_NOT_LEADER on a
// member that does not serve; EBUSY while a change is under way; EINVAL for
// an id of 0, an address that is not "host:port", adding an id already a
// voter (or a spare at another address) or removing one that is not a
// member. Adding a spare again at its address makes it a voter: what a
// failover between the two steps left. How it ends shows in
// replica_member_state().last_change. A member added must be started with
// `join = true` (it never starts a set of its own) and an address the
// others can reach; its host must be among the peers of every member
// (their connections from other addresses are closed).
int replica_member_add(uint64_t id, const std::string& address);
int replica_member_remove(uint64_t id);

}  // namespace kestrune

#endif
