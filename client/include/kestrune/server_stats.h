// Server-wide figures of a running kestrune_db_svc, read from its
// administration program (program 0x20055ce1, version 1, served on the
// same port as the database program): what an operator asks first about a
// server, not about one database. Reading them changes nothing on the
// server and shows no record bytes.
#ifndef KESTRUNE_SERVER_STATS_H
#define KESTRUNE_SERVER_STATS_H

#include <kestrune/client.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune {

// The administration program's number and its one version.
constexpr uint32_t KDB_ADMIN_PROGRAM = 0x20055ce1;
constexpr uint32_t KDB_ADMIN_VERSION = 1;

// Calls of one procedure of the database program since the server started.
struct ServerProcedureCalls {
  uint32_t number = 0;  // 0 (null) to 38
  std::string name;     // "db_put", ...; "null" for 0
  uint64_t calls = 0;
};

// One of the server's homes (its -h arguments) and what its files take.
struct ServerHomeFigures {
  std::string name;          // what clients name it by
  std::string directory;     // the server's path to it, as given on its command line
  uint64_t file_bytes = 0;   // sizes of the regular files directly inside it
  uint64_t disk_bytes = 0;   // the disk blocks those files take, in bytes
  uint64_t files = 0;
  int status = 0;            // 0, or the errno value that kept the server from reading the directory
};

// One owner of handles on the server now: a principal (a certificate's
// name, "uid:N"), or "anonymous@HOST" for the anonymous peers of one host.
struct ServerOwner {
  std::string name;
  uint64_t connections = 0;  // open now
  uint64_t handles = 0;      // live now, all kinds
};

// Calls or peers the server refused since it started, for one reason:
// "right:read", "right:write", "right:admin" (a call lacked that right),
// "quota" (a handle refused by a quota), or one of the transport's:
// "plain-remote", "tls-required", "handshake-failed", "bad-certificate",
// "handshake-timeout", "injected-bytes". A newer server may name more.
struct ServerRefusal {
  std::string reason;
  uint64_t count = 0;
};

struct ServerStats {
  std::string server_version;  // "kestrune_db_svc 1.0.0"
  std::string store_version;   // "kestrune store 1.0.0"
  int32_t pid = 0;
  int64_t started_at = 0;      // seconds since the epoch
  uint64_t uptime_ms = 0;
  uint64_t connections_open = 0;      // this reader's own connection included
  uint64_t connections_accepted = 0;  // since start-up
  uint64_t calls_total = 0;           // calls of the database program, null calls included
  std::vector<ServerProcedureCalls> calls;  // only procedures called at least once, by number
  // Handles live on the server now, by kind.
  uint64_t live_environments = 0;
  uint64_t live_transactions = 0;
  uint64_t live_databases = 0;
  uint64_t live_cursors = 0;
  uint64_t txn_committed = 0;  // commits answered 0, and db_put and db_del outside a transaction answered 0
  uint64_t txn_aborted = 0;    // aborts answered 0, and transactions ended for inactivity
  uint64_t txn_conflicts = 0;  // KDB_LOCK_DEADLOCK answers of writes (put, del) and commits
  uint64_t quota_refusals = 0; // handle creations refused by a client quota or the server-wide cap
  uint64_t homes_total = 0;    // homes the server has; homes lists at most 1,024 of them
  std::vector<ServerHomeFigures> homes;  // in command-line order
  // Owners and refusals; principals_known is false (and both lists empty)
  // for a server that does not report them.
  bool principals_known = false;
  uint64_t owners_total = 0;  // owners holding something; owners lists at most 4,096, heaviest first
  std::vector<ServerOwner> owners;
  std::vector<ServerRefusal> refusals;  // every reason the server counts, also those at 0
  uint64_t io_threads = 0;  // threads serving the sockets; 0: the executing thread does
};

// Asks the server at host (null or "": "localhost", found through its port
// mapper) for its figures over a connection of its own, waiting at most
// timeout_ms (0: KDB_CLIENT_DEFAULT_TIMEOUT_MS) to connect and for the
// answer. On 0, *stats holds them (what it held before is replaced).
// Errors: EINVAL (null stats); KDB_CLIENT_NOSERVER (no port mapper at
// host, or no server there that offers the administration program);
// KDB_CLIENT_UNSUPPORTED (the server offers the program without this
// procedure or version); KDB_CLIENT_TIMEDOUT; KDB_CLIENT_DISCONNECTED;
// KDB_CLIENT_PROTOCOL (an answer that does not decode, or the server could
// not gather the figures); EACCES (the server's access file grants this
// client no admin on home "*"); ENOMEM. On error *stats is left as it was.
int server_stats_get(const char* host, uint32_t timeout_ms, ServerStats* stats);
// The same, reaching the server as `options` say (host or Unix socket, and
// the call timeout), the way every other call of the client does.
// KDB_CLIENT_NOSERVER also when nothing listens on options.socket_path.
int server_stats_get(const RemoteOptions& options, ServerStats* stats);

}  // namespace kestrune

#endif  // KESTRUNE_SERVER_STATS_H
