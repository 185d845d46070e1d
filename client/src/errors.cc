// The client's one place where status codes become text: its own codes
// and the server's here; the library's codes, system errors and unknown
// codes as db_strerror has them (store_error_texts.cc, built into this
// library too).
#include "kestrune/backup.h"
#include "kestrune/client.h"
#include "rpc_records.h"
#include "store_error_texts.h"

namespace kestrune {

// client.h is installed without the records, so it names the server's
// statuses itself; they must stay the records' values.
static_assert(KDB_SERVER_UNKNOWN_ID == ERR_UNKNOWN_ID);
// Each of these fails the build if the two headers drift apart. Without them client_strerror would
// still compile, but a status sent by the server would miss its case or get another's text.
static_assert(KDB_SERVER_UNKNOWN_HOME == ERR_UNKNOWN_HOME);
static_assert(KDB_SERVER_NOT_LEADER == ERR_NOT_LEADER);
static_assert(KDB_SERVER_STALE_HANDLE == ERR_STALE_HANDLE);
static_assert(KDB_SERVER_OUTCOME_UNKNOWN == ERR_OUTCOME_UNKNOWN);

// Every text returned from the switch is a string literal, so the caller must not free it and may
// keep the pointer. The server, client and backup codes share one switch, so two of them with the
// same value would not compile.
const char* client_strerror(int error) {
  switch (error) {
    case KDB_SERVER_UNKNOWN_ID: return "KDB_SERVER_UNKNOWN_ID: The server knows no such handle (closed or timed out)";
    case KDB_SERVER_UNKNOWN_HOME: return "KDB_SERVER_UNKNOWN_HOME: The server serves no home of that name";
    case KDB_SERVER_NOT_LEADER:
      return "KDB_SERVER_NOT_LEADER: this member of the replica set does not lead it; the leader is named by "
             "replica_status";
    case KDB_SERVER_STALE_HANDLE:
      return "KDB_SERVER_STALE_HANDLE: The handle was made under an earlier leader of the replica set, or before "
             "this member restarted; make a new one";
    // This one is a status the server itself reports; KDB_CLIENT_OUTCOME_UNKNOWN below covers a
    // commit whose answer never arrived. After either, a caller may assume neither that the commit
    // happened nor that it did not.
    case KDB_SERVER_OUTCOME_UNKNOWN:
      return "KDB_SERVER_OUTCOME_UNKNOWN: Leadership of the replica set ended before the commit was known to be "
             "committed; it may or may not have taken effect";
    case KDB_CLIENT_DISCONNECTED: return "KDB_CLIENT_DISCONNECTED: The connection to the server is lost";
    case KDB_CLIENT_TIMEDOUT:
      return "KDB_CLIENT_TIMEDOUT: The server did not answer in time; the connection is closed";
    // The finer cause is kept per thread: last_noserver_reason gives it, and noserver_reason_text
    // words it.
    case KDB_CLIENT_NOSERVER: return "KDB_CLIENT_NOSERVER: No server answers at that host";
    // find_leader does not treat this as a failure: a host that answers so is taken as the one to
    // use.
    case KDB_CLIENT_UNSUPPORTED: return "KDB_CLIENT_UNSUPPORTED: The server does not offer this operation";
    case KDB_CLIENT_PROTOCOL: return "KDB_CLIENT_PROTOCOL: The server refused the request or sent an unreadable reply";
    // find_leader counts this code and the two TLS codes below as lasting, so they end its search
    // after one round instead of being retried until the timeout.
    case KDB_CLIENT_REFUSED:
      return "KDB_CLIENT_REFUSED: The server refuses to serve this client (it requires TLS, or serves other hosts "
             "only when its operator lets them in)";
    case KDB_CLIENT_NOTLS: return "KDB_CLIENT_NOTLS: The server does not offer TLS";
    case KDB_CLIENT_TLS:
      return "KDB_CLIENT_TLS: The TLS handshake with the server failed (its certificate is not trusted or does not "
             "name the host, the server refused this client's certificate, or a certificate or key file cannot be used)";
    case KDB_CLIENT_OUTCOME_UNKNOWN:
      return "KDB_CLIENT_OUTCOME_UNKNOWN: The connection was lost or timed out while the commit was in flight; it "
             "may or may not have taken effect";
    case KDB_CLIENT_NO_LEADER:
      return "KDB_CLIENT_NO_LEADER: No member of the replica set answered as its leader within the call timeout";
    case KDB_BACKUP_DAMAGED: return "KDB_BACKUP_DAMAGED: The backup file is cut off or damaged";
    case KDB_BACKUP_UNRECOGNISED: return "KDB_BACKUP_UNRECOGNISED: Not a backup file";
    case KDB_BACKUP_VERSION: return "KDB_BACKUP_VERSION: The backup file has a format version this library does not read";
    default: break;
  }
  // Reached for every code without a case above, such as EACCES, which find_leader can return.
  return store_error_text(error);
}

}  // namespace kestrune
