// Translation of the engine's status codes, for this folder's sources.
#ifndef KESTRUNE_REPLICATION_RAFT_ADAPTER_RAFT_STATUS_H
#define KESTRUNE_REPLICATION_RAFT_ADAPTER_RAFT_STATUS_H

namespace kestrune::replication {

// The adapter's status (raft_node.h) for the engine's status rc (RAFT_*):
// 0 for 0, kRaftFailed for a code it does not know.
int from_raft_status(int rc);

}  // namespace kestrune::replication

#endif
