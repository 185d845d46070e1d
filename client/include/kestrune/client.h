// kestrune client: the store's API carried over the network to a
// kestrune_db_svc server.
//
// The classes of <kestrune/store.h> (Environment, Database, Transaction,
// Cursor) are interfaces. This library implements them over ONC RPC
// (program 351457, version 1, TCP, found through the port mapper of a host),
// so a program switches from the embedded library to a server by changing
// only how it creates its environment:
//
//   kestrune::Environment* env;
//   int rc = kestrune::remote_env_create(&env, "localhost", 0);  // remote
//   // int rc = kestrune::db_env_create(&env, 0);                // embedded
//   rc = env->open("default", KDB_CREATE | KDB_INIT_TXN, 0);
//
// Every member function takes the same arguments and answers the same codes
// as the embedded library's: the server passes the library's codes through
// unchanged. On top of those a call can answer:
//   - KDB_SERVER_UNKNOWN_ID, KDB_SERVER_UNKNOWN_HOME: the server's own codes
//     (a handle the server no longer knows, for instance one its timeout
//     sweep ended; a home name the server was not started with);
//   - KDB_SERVER_NOT_LEADER, KDB_SERVER_STALE_HANDLE,
//     KDB_SERVER_OUTCOME_UNKNOWN: a member of a replica set's codes (see
//     RemoteOptions::hosts and remote_env_create);
//   - the KDB_CLIENT_* codes below, which come from this library and never
//     from a server.
// client_strerror explains every one of them.
//
// Items follow the same record-flag rules as the embedded library (see
// Datum in store.h), and the same operations fill them: with flags 0 the
// bytes live in the handle until its next operation, with KDB_DBT_MALLOC
// they are malloc'd and the caller frees them, with KDB_DBT_USERMEM they are
// copied into the caller's buffer (ENOMEM with size set to the length needed
// when it is too small). Inputs are size bytes at data whatever the flags;
// items the library refuses (unknown flag bits, KDB_DBT_MALLOC with
// KDB_DBT_USERMEM, a size with a null data) answer EINVAL before anything is
// sent. A failed call leaves no block for the caller to free.
//
// A result that does not fit changes nothing, as in the embedded library,
// although the server acts before the reply shows whether it fits:
//   - a KDB_CONSUME whose result may not fit runs in a server transaction of
//     its own, nested in the caller's when there is one, which is aborted
//     when it does not fit (the record stays queued) and committed when it
//     does: two calls more;
//   - a cursor get that moves and whose result may not fit runs on a copy of
//     the cursor (KDB_POSITION), which becomes the cursor when the result
//     fits and is dropped when it does not (the cursor stays where it
//     stood): two calls more. A join made over the cursor before then,
//     whose listed cursors must stay unmoved, answers EINVAL afterwards;
//   - KDB_APPEND, and KDB_AFTER or KDB_BEFORE in a KDB_RENUMBER recno
//     database, with a key whose room cannot hold a record number, answer
//     ENOMEM before anything is sent, as the library refuses them before it
//     writes.
// A result that cannot fail to fit (no KDB_DBT_USERMEM, or a record number,
// a queue's record or a partial window within ulen) costs the one call; the
// first consume into a KDB_DBT_USERMEM buffer on a handle asks the server for
// the queue's record length once. A join cursor's get
// moves on even when its result does not fit, in both libraries.
//
// What differs on a server:
//   - Environment::open takes the name of one of the server's homes (the
//     last component of a -h argument). A path is accepted too: only its
//     last non-empty component is sent, so a program written for a directory
//     works unchanged against a server that serves that directory.
//   - Each call waits at most the call timeout (30 s unless set) for the
//     server to take its request and again for the reply; a server that
//     stops reading or answering shows the same way. A call
//     that times out answers KDB_CLIENT_TIMEDOUT and closes the connection,
//     since whether it took effect is unknown; a lost connection answers
//     KDB_CLIENT_DISCONNECTED on that call and on every later one. Nothing
//     hangs and a dead server never kills the process (requests are sent
//     so that a closed peer raises no SIGPIPE).
//   - The batch forms of <kestrune/batch.h> send their calls back to back;
//     there the timeout bounds each wait for the server to take more of the
//     batch or to answer its next call, and a timeout or a lost connection
//     answers its code on every call of the batch still unanswered.
//   - Close, remove, rename, commit and abort free the local handle whatever
//     the result, as in the embedded library, also when the connection is
//     lost.
//   - Environment::set_verbose and set_errfile/set_errpfx act locally only;
//     the server has no procedure for them. set_verbose still refuses
//     anything but exactly one category, as the library does.
//   - A key refused before sending for want of room for a record number
//     answers ENOMEM ahead of what only the server can find out first (a
//     dead transaction, a fixed-length record too long, record numbers used
//     up), which the embedded library answers instead.
//   - The transaction or cursor copy that guards a result that may not fit
//     is a server handle for the length of the call: a server that limits a
//     client's handles may refuse it, and the call then answers that code
//     having done nothing. While a guarding transaction is open, another
//     client's write of the record it consumes answers KDB_LOCK_DEADLOCK,
//     as it would against any open transaction.
//   - A KDB_CONSUME whose results are not KDB_DBT_USERMEM is one call, and
//     its results take over the reply's memory, so nothing can refuse them
//     afterwards; only an empty KDB_DBT_MALLOC result (a partial window of
//     no bytes) needs a block of its own, and without one answers ENOMEM
//     with the record consumed.
//   - A partial put that would build a record of 64 MiB or more answers
//     EINVAL: the server's limit on one record.
//   - Statistics and join cursor ids travel in the server's byte order; the
//     client assumes its own is the same.
//   - Handles are single-threaded, like the embedded library's: one thread
//     uses an environment and everything made from it.
#ifndef KESTRUNE_CLIENT_H
#define KESTRUNE_CLIENT_H

#include <kestrune/store.h>

#include <cstdint>

namespace kestrune {

// ---- Status codes beyond the library's ----

// The server's own codes: the records' ERR_UNKNOWN_ID and ERR_UNKNOWN_HOME
// (the client's build checks that the values agree).
constexpr int KDB_SERVER_UNKNOWN_ID = -30992;    // the id names no live handle on the server
constexpr int KDB_SERVER_UNKNOWN_HOME = -30993;  // the server serves no home of that name
// A member of a replica set's codes (records: ERR_NOT_LEADER,
// ERR_STALE_HANDLE, ERR_OUTCOME_UNKNOWN); a server outside a replica set
// never answers them.
constexpr int KDB_SERVER_NOT_LEADER = -30994;       // this member does not lead the set; replica_status names the leader
constexpr int KDB_SERVER_STALE_HANDLE = -30995;     // the handle was made under an earlier leader, or before the member restarted
constexpr int KDB_SERVER_OUTCOME_UNKNOWN = -30996;  // leadership ended before the commit was known to be committed: it may or may not be in the home

// This library's codes, in the reserved negative range below the library's
// and above the server's.
constexpr int KDB_CLIENT_DISCONNECTED = -30960;  // the connection is lost; this handle's calls can no longer reach the server
constexpr int KDB_CLIENT_TIMEDOUT = -30961;      // no reply within the call timeout; the connection is closed
constexpr int KDB_CLIENT_NOSERVER = -30962;      // no server of the program answers at the host
constexpr int KDB_CLIENT_UNSUPPORTED = -30963;   // the server does not offer this procedure or version
constexpr int KDB_CLIENT_PROTOCOL = -30964;      // the server refused the request's encoding or sent a reply that does not decode
constexpr int KDB_CLIENT_REFUSED = -30965;       // the server refuses to serve this client (AUTH_ERROR): TLS is required, or a host it serves only over TLS
constexpr int KDB_CLIENT_NOTLS = -30966;         // TLS was asked for and the server does not offer it (no STARTTLS)
constexpr int KDB_CLIENT_TLS = -30967;           // the TLS handshake failed: a certificate not trusted, refused or misnamed, or unusable files
constexpr int KDB_CLIENT_OUTCOME_UNKNOWN = -30968;  // the connection was lost or timed out while a commit was in flight: it may or may not be in the home
constexpr int KDB_CLIENT_NO_LEADER = -30969;        // no member of the replica set answered as its leader within the call timeout

// The default wait for one call, in milliseconds.
constexpr uint32_t KDB_CLIENT_DEFAULT_TIMEOUT_MS = 30000;

// How to reach a server. Zero-initialise and set what you need.
struct RemoteOptions {
  const char* host = nullptr;     // host whose port mapper announces the server; null: "localhost"
  uint32_t call_timeout_ms = 0;   // wait for each call (and for connecting); 0: KDB_CLIENT_DEFAULT_TIMEOUT_MS
  uint32_t server_timeout_s = 0;  // what the server's handles inherit: its transactions and cursors
                                  // end after this long unused; 0: the server's default
  // The server's Unix socket; when set, host is only reported and the
  // server knows the caller as its user ("uid:N").
  const char* socket_path = nullptr;
  // TLS on the TCP connection: set tls_ca (the CA bundle that the server's
  // certificate must verify against) to ask for it; tls_certificate and
  // tls_key (PEM files, both or neither) are the client's own certificate,
  // whose name is the principal the server knows the caller as. Setting
  // either of those alone also asks for TLS, with the server's certificate
  // checked against the system's trusted CAs. The server's certificate
  // must name host (a DNS name, or an IP address among its IP names).
  const char* tls_ca = nullptr;
  const char* tls_certificate = nullptr;
  const char* tls_key = nullptr;
  // The members of a replica set: host names or addresses separated by
  // commas ("db1.example.net,db2.example.net,192.0.2.3"; spaces around a
  // name are ignored). When set, host is not used: remote_env_create finds
  // the member that leads the set and makes the environment there (see
  // remote_env_create), and a commit whose outcome a lost connection hides
  // answers KDB_CLIENT_OUTCOME_UNKNOWN. TLS applies to each member as it
  // would to host (each member's certificate must name the name it is
  // reached by); socket_path cannot be combined with hosts. Null: host alone,
  // as without replication.
  const char* hosts = nullptr;
};

// Connects to the server at host (null: "localhost") and makes an
// environment handle there. flags must be 0. On 0, *envp is a handle to open
// and, in the end, close or remove (which frees it). Errors: EINVAL (flags,
// null envp), KDB_CLIENT_NOSERVER (no port mapper or no server at host, or
// none found within the call timeout, which bounds finding the server and
// connecting to it, name resolution aside: a host that stops answering),
// KDB_CLIENT_TIMEDOUT, KDB_CLIENT_DISCONNECTED, ENOMEM, or the server's
// status for env_create; over TLS also KDB_CLIENT_NOTLS (the server offers
// no TLS), KDB_CLIENT_TLS (the handshake failed, or the server refused the
// client's certificate) and EINVAL (a certificate without its key, or a
// key without its certificate). On error *envp is null.
//
// With options.hosts set (a replica set), it asks the members in the order
// listed for their view of the set (replica_status, <kestrune/replica_status.h>),
// giving each at most KDB_CLIENT_PROBE_TIMEOUT_MS to connect and as long to
// answer, so that a member that is down does not take the whole call
// timeout (nor does a name that does not resolve, unless the system's
// resolver itself is slow to say so); a member that names another
// as its leader is asked next. It makes the environment on the first member
// that answers that it leads the set, or on a server the list names that is
// in no replica set (it serves everything itself, as does a server too old
// to answer replica_status). While no member leads (an election takes about
// a second) it asks the list again, every KDB_CLIENT_PROBE_PAUSE_MS, until
// the call timeout has passed since the call began. Errors beyond those
// above: KDB_CLIENT_NO_LEADER (no member answered as leader within the call
// timeout, also when no member could be reached at all:
// last_noserver_reason then tells why the last one could not); EINVAL (no
// name in hosts, or hosts with socket_path). When a round of the list finds
// no leader and a member refused this client in a way that asking again
// would not change, that refusal, at once: EACCES (the status of the set is
// read with admin on home "*", as the server's figures are),
// KDB_CLIENT_REFUSED, and over TLS KDB_CLIENT_NOTLS, KDB_CLIENT_TLS or
// EINVAL.
//
// Leadership may move at any time after that. A program that works on a
// replica set keeps a retry loop: when a call answers KDB_SERVER_NOT_LEADER
// (env_open on a member that no longer leads included: it is answered
// unchanged), KDB_SERVER_STALE_HANDLE, KDB_CLIENT_DISCONNECTED or
// KDB_CLIENT_TIMEDOUT, it closes the environment (its handles end with it),
// makes a new one with the same options, which finds the new leader, and
// runs its transaction again. A commit, or a put or del outside a
// transaction, that answers KDB_CLIENT_OUTCOME_UNKNOWN or
// KDB_SERVER_OUTCOME_UNKNOWN may have taken effect: the program checks
// before it writes again (or writes so that doing it twice does no harm).
//
//   for (;;) {
//     Environment* env;
//     int rc = remote_env_create(&env, options);   // options.hosts = "db1,db2,db3"
//     if (rc == 0) rc = env->open("default", KDB_INIT_TXN, 0);
//     if (rc == 0) rc = run_transaction(env);      // the program's own
//     if (env != nullptr) env->close(0);
//     if (rc != KDB_SERVER_NOT_LEADER && rc != KDB_SERVER_STALE_HANDLE &&
//         rc != KDB_CLIENT_DISCONNECTED && rc != KDB_CLIENT_TIMEDOUT) break;
//   }
int remote_env_create(Environment** envp, const char* host, uint32_t flags);
int remote_env_create(Environment** envp, const RemoteOptions& options);

// With hosts set, the longest wait for one member's answer while the leader
// is sought, and the pause before the list is asked again while none leads.
constexpr uint32_t KDB_CLIENT_PROBE_TIMEOUT_MS = 1000;
constexpr uint32_t KDB_CLIENT_PROBE_PAUSE_MS = 100;

// Whether env was made by remote_env_create.
bool remote_env_is_remote(const Environment* env);
// Sets the call timeout of env's connection (and so of every handle made
// from it). EINVAL when env is not remote or ms is 0.
int remote_env_set_timeout(Environment* env, uint32_t ms);
// Calls the server's null procedure: 0 when it answers, else a KDB_CLIENT_*
// code. EINVAL when env is not remote.
int remote_env_ping(Environment* env);

// Why the calling thread's last attempt to reach a server answered
// KDB_CLIENT_NOSERVER (remote_env_create, server_stats_get, backup_take),
// (and, with hosts, why the last member could not be reached when
// remote_env_create answered KDB_CLIENT_NO_LEADER),
// as the RPC runtime saw it; kNone before any such attempt failed. A later
// success does not reset it.
enum class NoServerReason {
  kNone,
  kUnknownHost,    // the host name does not resolve
  kNoPortMapper,   // nothing answers on the host's port mapper port (rpcbind not running)
  kNotRegistered,  // the port mapper answers, but the program is not registered with it
  kRefused,        // registered, but its port refuses the connection (a server gone without unregistering)
  kOther,          // anything else (a timeout, a system error)
  kNoSocket,       // nothing listens on the Unix socket at that path (or no socket is there)
};
NoServerReason last_noserver_reason();
// One sentence for a reason, without the host, e.g. "the host is unknown
// (its name does not resolve)". Never null; the text is static.
const char* noserver_reason_text(NoServerReason reason);

// A message for any status: the library's codes and errno values (the same
// texts as db_strerror), the server's codes and this library's. Never null;
// the text is static.
const char* client_strerror(int error);

}  // namespace kestrune

#endif  // KESTRUNE_CLIENT_H
