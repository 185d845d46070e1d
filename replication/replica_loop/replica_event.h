// What a replica's consensus thread hands its owner (replica_loop.h), in
// the order it happened.
#ifndef KESTRUNE_REPLICATION_REPLICA_LOOP_REPLICA_EVENT_H
#define KESTRUNE_REPLICATION_REPLICA_LOOP_REPLICA_EVENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "replication/raft_adapter/raft_node.h"

namespace kestrune::replication {

struct ReplicaEvent {
  enum class Kind {
    kCommitted,     // index, bytes: the next committed entry, for the owner to apply
    kSubmitDone,    // token, status: a submit's outcome
    kBarrierDone,   // token, status: a barrier's outcome
    kLeadership,    // term, is_leader, leader_id, leader_address, members: what this member knows changed
    kChangeDone,    // token, status: a membership change's outcome
  };
  Kind kind = Kind::kCommitted;
  uint64_t index = 0;
  std::string bytes;
  uint64_t token = 0;
  // 0, or a status of the adapter (raft_node.h): kRaftNotLeader when it was
  // never proposed; kRaftLeadershipLost or kRaftShutdown when its outcome
  // is unknown.
  int status = 0;
  uint64_t term = 0;
  bool is_leader = false;
  uint64_t leader_id = 0;  // 0 when this member knows no leader
  std::string leader_address;
  std::vector<RaftMember> members;  // the configuration this member follows
};

}  // namespace kestrune::replication

#endif
