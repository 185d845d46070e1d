// Why no server answered: kept per thread, as the RPC runtime keeps its own
// creation error, so that a caller may ask after a KDB_CLIENT_NOSERVER.
#include "kestrune/client.h"
#include "runtime_client.h"

namespace kestrune {
namespace {

thread_local NoServerReason last_reason = NoServerReason::kNone;

}  // namespace

void note_noserver(NoServerReason reason) { last_reason = reason; }

NoServerReason last_noserver_reason() { return last_reason; }

const char* noserver_reason_text(NoServerReason reason) {
  switch (reason) {
    case NoServerReason::kUnknownHost: return "the host is unknown (its name does not resolve)";
    case NoServerReason::kNoPortMapper:
      return "no port mapper answers at that host (rpcbind may not be running there)";
    case NoServerReason::kNotRegistered: return "no kestrune_db_svc is registered with the port mapper at that host";
    case NoServerReason::kRefused:
      return "kestrune_db_svc is registered at that host but refuses connections (it may have stopped)";
    case NoServerReason::kNoSocket:
      return "no kestrune_db_svc listens on that Unix socket (nothing is there, or its server has stopped)";
    default: return "No server answers at that host";
  }
}

}  // namespace kestrune
