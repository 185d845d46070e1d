// The client's one place where status codes become text. The library's
// codes keep the library's own texts (the conformance suite checks that they
// match db_strerror), so a program shows the same message whichever way it
// reaches its data.
#include <cstring>

#include "kestrune/backup.h"
#include "kestrune/client.h"

namespace kestrune {

const char* client_strerror(int error) {
  switch (error) {
    case 0: return "Successful return: 0";
    case KDB_NOTFOUND: return "KDB_NOTFOUND: No matching key/data pair found";
    case KDB_KEYEXIST: return "KDB_KEYEXIST: The key/data pair already exists";
    case KDB_KEYEMPTY: return "KDB_KEYEMPTY: Non-existent key/data pair (record deleted or never written)";
    case KDB_LOCK_DEADLOCK:
      return "KDB_LOCK_DEADLOCK: Write conflict with another transaction; abort and retry";
    case KDB_LOCK_NOTGRANTED: return "KDB_LOCK_NOTGRANTED: Lock not granted";
    case KDB_RUNRECOVERY: return "KDB_RUNRECOVERY: Fatal error, run database recovery";
    case KDB_OLD_VERSION: return "KDB_OLD_VERSION: Database files were written by another version";
    case KDB_SERVER_UNKNOWN_ID: return "KDB_SERVER_UNKNOWN_ID: The server knows no such handle (closed or timed out)";
    case KDB_SERVER_UNKNOWN_HOME: return "KDB_SERVER_UNKNOWN_HOME: The server serves no home of that name";
    case KDB_CLIENT_DISCONNECTED: return "KDB_CLIENT_DISCONNECTED: The connection to the server is lost";
    case KDB_CLIENT_TIMEDOUT:
      return "KDB_CLIENT_TIMEDOUT: The server did not answer in time; the connection is closed";
    case KDB_CLIENT_NOSERVER: return "KDB_CLIENT_NOSERVER: No server answers at that host";
    case KDB_CLIENT_UNSUPPORTED: return "KDB_CLIENT_UNSUPPORTED: The server does not offer this operation";
    case KDB_CLIENT_PROTOCOL: return "KDB_CLIENT_PROTOCOL: The server refused the request or sent an unreadable reply";
    case KDB_BACKUP_DAMAGED: return "KDB_BACKUP_DAMAGED: The backup file is cut off or damaged";
    case KDB_BACKUP_UNRECOGNISED: return "KDB_BACKUP_UNRECOGNISED: Not a backup file";
    case KDB_BACKUP_VERSION: return "KDB_BACKUP_VERSION: The backup file has a format version this library does not read";
    default: break;
  }
  if (error > 0) {
    // strerrordesc_np never writes a shared buffer, unlike strerror for
    // unknown values.
    const char* text = strerrordesc_np(error);
    if (text != nullptr) return text;
    return "Unknown system error";
  }
  return "Unknown error code";
}

}  // namespace kestrune
