// Environments over the network, and how a program makes one.
#include <errno.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include <time.h>

#include "kestrune/client.h"
#include "kestrune/replica_status.h"
#include "home_name.h"
#include "leader_search.h"
#include "remote_handles.h"

namespace kestrune {
namespace remote {
namespace {

// home_name without letting an allocation failure throw out of the library.
bool name_of(const char* home, std::string* name) {
  try {
    *name = home_name(home);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

RemoteEnvironment::RemoteEnvironment(std::shared_ptr<rpc::Connection> conn, int env_id, bool replica_set)
    : conn_(std::move(conn)), id_(env_id), replica_set_(replica_set) {}

RemoteEnvironment::~RemoteEnvironment() = default;

void RemoteEnvironment::end() {
  // A database's end erases it from dbs_, so take them from a copy.
  std::set<RemoteDatabase*> dbs;
  dbs.swap(dbs_);
  for (RemoteDatabase* db : dbs) db->end();
  for (RemoteTransaction* txn : txns_) txn->detach();
  txns_.clear();
  delete this;
}

int RemoteEnvironment::open(const char* home, uint32_t flags, int mode) {
  std::string name;
  if (!name_of(home, &name)) return ENOMEM;
  __env_open_msg msg{};
  msg.env_id = id_;
  msg.home = name.data();
  msg.flags = flags;
  msg.mode = static_cast<u_int>(mode);
  return call_status(*conn_, msg);
}

int RemoteEnvironment::close(uint32_t flags) {
  __env_close_msg msg{};
  msg.env_id = id_;
  msg.flags = flags;
  int rc = call_status(*conn_, msg);
  end();
  return rc;
}

int RemoteEnvironment::remove(const char* home, uint32_t flags) {
  std::string name;
  if (!name_of(home, &name)) {
    end();
    return ENOMEM;
  }
  __env_remove_msg msg{};
  msg.env_id = id_;
  msg.home = name.data();
  msg.flags = flags;
  int rc = call_status(*conn_, msg);
  end();
  return rc;
}

int RemoteEnvironment::set_cachesize(uint32_t gbytes, uint32_t bytes, int ncache) {
  __env_cachesize_msg msg{};
  msg.env_id = id_;
  msg.cache_gbytes = gbytes;
  msg.cache_bytes = bytes;
  msg.cache_count = static_cast<u_int>(ncache);
  return call_status(*conn_, msg);
}

int RemoteEnvironment::set_verbose(uint32_t which, int onoff) {
  // The server has no procedure for it; the category is still checked so
  // that a program sees the same refusals: exactly one category, as the
  // embedded library takes them.
  (void)onoff;
  if (which != KDB_VERB_RECOVERY && which != KDB_VERB_CONFLICT && which != KDB_VERB_CATALOG) return EINVAL;
  return 0;
}

void RemoteEnvironment::err(int error, const char* fmt, ...) {
  if (errfile_ == nullptr) return;
  if (!errpfx_.empty()) std::fprintf(errfile_, "%s: ", errpfx_.c_str());
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(errfile_, fmt, ap);
    va_end(ap);
    std::fprintf(errfile_, ": ");
  }
  std::fprintf(errfile_, "%s\n", client_strerror(error));
}

int RemoteEnvironment::create_database(Database** dbp, uint32_t flags) {
  if (dbp == nullptr) return EINVAL;
  *dbp = nullptr;
  __db_create_msg msg{};
  msg.flags = flags;
  msg.env_id = id_;
  rpc::Reply<__db_create_reply> reply;
  int rc = call_status(*conn_, msg, reply);
  if (rc != 0) return rc;
  auto* db = new (std::nothrow) RemoteDatabase(this, reply->db_id);
  if (db == nullptr || !insert_nothrow(&dbs_, db)) {
    // No handle to give the caller: the server's must not outlive the call.
    if (db != nullptr) db->end();
    __db_close_msg close_msg{};
    close_msg.db_id = reply->db_id;
    (void)call_status(*conn_, close_msg);
    return ENOMEM;
  }
  *dbp = db;
  return 0;
}

int RemoteEnvironment::begin_transaction(Transaction* parent, Transaction** txnp, uint32_t flags) {
  if (txnp == nullptr) return EINVAL;
  *txnp = nullptr;
  int parent_id = 0;
  if (int rc = txn_id_of(parent, &parent_id); rc != 0) return rc;
  __txn_begin_msg msg{};
  msg.env_id = id_;
  msg.parent_txn_id = parent_id;
  msg.flags = flags;
  rpc::Reply<__txn_begin_reply> reply;
  int rc = call_status(*conn_, msg, reply);
  if (rc != 0) return rc;
  auto* txn = new (std::nothrow) RemoteTransaction(this, static_cast<RemoteTransaction*>(parent), reply->txn_id);
  if (txn == nullptr || !txn->attach_to_parent() || !insert_nothrow(&txns_, txn)) {
    // A transaction left live on the server would hold its writes' keys
    // against every other writer until its timeout.
    if (txn != nullptr) txn->discard();
    __txn_abort_msg abort_msg{};
    abort_msg.txn_id = reply->txn_id;
    (void)call_status(*conn_, abort_msg);
    return ENOMEM;
  }
  *txnp = txn;
  return 0;
}

int RemoteEnvironment::txn_id_of(Transaction* txn, int* id) const {
  *id = 0;
  if (txn == nullptr) return 0;
  auto* remote = dynamic_cast<RemoteTransaction*>(txn);
  // A transaction of another connection has an id this server never gave.
  if (remote == nullptr || remote->conn() != conn_.get()) return EINVAL;
  *id = remote->id();
  return 0;
}

}  // namespace remote

namespace {

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The environment on the server options.host names (or its socket).
int create_on(Environment** envp, const RemoteOptions& options, bool replica_set) {
  int rc = 0;
  std::shared_ptr<rpc::Connection> conn;
  try {
    conn = rpc::Connection::open(options, &rc);
  } catch (const std::bad_alloc&) {
    return ENOMEM;  // the connection, if made, went with the unique_ptr
  }
  if (conn == nullptr) return rc;
  __env_create_msg msg{};
  msg.timeout = options.server_timeout_s;
  rpc::Reply<__env_create_reply> reply;
  rc = remote::call_status(*conn, msg, reply);
  if (rc != 0) return rc;
  auto* env = new (std::nothrow) remote::RemoteEnvironment(conn, reply->env_id, replica_set);
  if (env == nullptr) {
    __env_close_msg close_msg{};
    close_msg.env_id = reply->env_id;
    (void)remote::call_status(*conn, close_msg);
    return ENOMEM;
  }
  *envp = env;
  return 0;
}

// The environment on the member of options.hosts that leads the set.
int create_on_leader(Environment** envp, const RemoteOptions& options) {
  // A Unix socket reaches one server of this machine: nothing to follow.
  if (options.socket_path != nullptr && *options.socket_path != '\0') return EINVAL;
  std::vector<std::string> hosts;
  std::string leader;
  LeaderProbe probe;
  try {
    hosts = replica_host_list(options.hosts);
    probe.ask = [&options](const std::string& host, uint32_t wait_ms, ReplicaStatusReport* report) {
      RemoteOptions member = options;
      member.host = host.c_str();
      member.hosts = nullptr;
      member.call_timeout_ms = wait_ms;
      return replica_status_get(member, report);
    };
    probe.now_ms = &monotonic_ms;
    probe.pause = &pause_ms;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (hosts.empty()) return EINVAL;
  const uint32_t timeout = options.call_timeout_ms != 0 ? options.call_timeout_ms : KDB_CLIENT_DEFAULT_TIMEOUT_MS;
  if (int rc = find_leader(hosts, timeout, probe, &leader); rc != 0) return rc;
  RemoteOptions chosen = options;
  chosen.host = leader.c_str();
  chosen.hosts = nullptr;
  return create_on(envp, chosen, true);
}

}  // namespace

int remote_env_create(Environment** envp, const RemoteOptions& options) {
  if (envp == nullptr) return EINVAL;
  *envp = nullptr;
  if (options.hosts != nullptr) return create_on_leader(envp, options);
  return create_on(envp, options, false);
}

int remote_env_create(Environment** envp, const char* host, uint32_t flags) {
  if (envp != nullptr) *envp = nullptr;
  if (flags != 0) return EINVAL;
  RemoteOptions options;
  options.host = host;
  return remote_env_create(envp, options);
}

bool remote_env_is_remote(const Environment* env) {
  return dynamic_cast<const remote::RemoteEnvironment*>(env) != nullptr;
}

int remote_env_set_timeout(Environment* env, uint32_t ms) {
  auto* remote = dynamic_cast<remote::RemoteEnvironment*>(env);
  if (remote == nullptr) return EINVAL;
  return remote->conn().set_timeout_ms(ms);
}

int remote_env_ping(Environment* env) {
  auto* remote = dynamic_cast<remote::RemoteEnvironment*>(env);
  if (remote == nullptr) return EINVAL;
  return remote->conn().ping();
}

}  // namespace kestrune
