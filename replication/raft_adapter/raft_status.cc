// The engine's status codes in the adapter's terms (raft_node.h).
#include <cerrno>
#include <cstring>

#include "raft_api.h"
#include "raft_node.h"
#include "raft_status.h"

namespace kestrune::replication {

// Several engine codes fold into one adapter status, so a caller cannot get the original back.
// Adapter statuses and errno values share the one int, so a kRaft constant must never equal an
// errno value returned here.
int from_raft_status(int rc) {
  switch (rc) {
    case 0:
      return 0;
    case RAFT_NOTLEADER:
      return kRaftNotLeader;
    case RAFT_LEADERSHIPLOST:
      return kRaftLeadershipLost;
    case RAFT_SHUTDOWN:
    case RAFT_CANCELED:
      return kRaftShutdown;
    case RAFT_CANTCHANGE:
      return kRaftCantChange;
    // One status stands for five membership refusals, which is why its text in raft_status_text
    // lists alternatives.
    case RAFT_BADID:
    case RAFT_DUPLICATEID:
    case RAFT_DUPLICATEADDRESS:
    case RAFT_BADROLE:
    case RAFT_NOTFOUND:
      return kRaftBadMember;
    case RAFT_IOERR:
    case RAFT_CORRUPT:
    case RAFT_NOSPACE:
      return kRaftIoError;
    case RAFT_TOOBIG:
      return kRaftTooBig;
    case RAFT_NOMEM:
      return ENOMEM;
    case RAFT_INVALID:
      return EINVAL;
    default:
      return kRaftFailed;
  }
}

// The kRaft texts are literals and last for the whole program. The default case also takes 0,
// ENOMEM and EINVAL, and a later strerror call may overwrite its text, so copy it before keeping
// it.
const char* raft_status_text(int status) {
  switch (status) {
    case kRaftNotLeader:
      return "this node is not the leader of its replica set";
    case kRaftLeadershipLost:
      return "leadership was lost before the entry was known to be committed: its outcome is unknown";
    case kRaftShutdown:
      return "the node closed before the request completed: its outcome is unknown";
    case kRaftCantChange:
      return "a membership change is already in progress";
    case kRaftBadMember:
      return "no such member, the id or address is taken, or the member has that role already";
    case kRaftIoError:
      return "the node's data directory failed";
    case kRaftTooBig:
      return "the entry is too large to replicate";
    case kRaftFailed:
      return "the replication engine failed";
    default:
      return std::strerror(status);
  }
}

}  // namespace kestrune::replication
