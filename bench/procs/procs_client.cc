/*
 * Wraps the RPC runtime's C client in typed calls and starts the server they talk to. Each method
 * fills a request struct, sends it through call with the matching XDR filters, copies what it
 * needs out of the reply and then frees what the decoder allocated. Strings are copied into locals
 * first, because the request structs hold plain mutable pointers that must stay valid until the
 * call returns.
 */
#include "procs_client.h"

#include <fcntl.h>
#include <kestrune/store.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "rpc_records.h"
#include "runtime_leaks.h"

namespace kestrune::bench {
namespace {

constexpr u_long kProgram = 351457;
constexpr u_long kVersion = 1;

// Takes the filter by its typed signature, so that Record is deduced, and casts it to the generic
// pointer type clnt_call expects. The caller must pair it with a struct of that same type, since
// call takes only a void pointer.
template <typename Record>
xdrproc_t codec(bool_t (*filter)(XDR*, Record*)) {
  return reinterpret_cast<xdrproc_t>(filter);
}

// The runtime declares xdr_void without parameters: the generic function
// pointer type converts it without a warning.
xdrproc_t void_codec() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(&xdr_void)); }

}  // namespace

std::string procs_server_binary() {
  const char* chosen = std::getenv("KESTRUNE_SERVER");
  // A variable that is set but empty counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : KESTRUNE_SERVER_BINARY;
}

ProcsServer::ProcsServer(const std::string& binary)
    : child_(binary, [] {
        // Each probe makes a connection of its own, so an attempt made before the server listens
        // fails without affecting the next.
        ProcsClient probe;
        return probe.ok() && probe.null_call();
      }) {}

ProcsClient::ProcsClient() {
  RuntimeLeaksIgnored runtime_leaks;
  client_ = clnt_create("localhost", kProgram, kVersion, "tcp");
}

ProcsClient::~ProcsClient() {
  // A failed connect leaves the pointer null, and there is then nothing to destroy.
  if (client_ != nullptr) clnt_destroy(client_);
}

// True means only that a reply arrived and was decoded within 25 seconds; the server's own status
// is inside the reply and is for the caller to check.
bool ProcsClient::call(u_long proc, xdrproc_t msg_codec, void* msg, xdrproc_t reply_codec, void* reply) {
  timeval timeout{25, 0};
  return clnt_call(client_, proc, msg_codec, static_cast<caddr_t>(msg), reply_codec, static_cast<caddr_t>(reply),
                   timeout) == RPC_SUCCESS;
}

bool ProcsClient::null_call() { return call(0, void_codec(), nullptr, void_codec(), nullptr); }

int ProcsClient::env_create(int32_t* id) {
  __env_create_msg msg{0};
  // The reply starts zeroed because XDR decoders allocate memory for a field whose pointer is
  // null, and would write through one that is not.
  __env_create_reply reply{};
  if (!call(DB_PROC_ENV_CREATE, codec(xdr___env_create_msg), &msg, codec(xdr___env_create_reply), &reply)) return -1;
  *id = reply.env_id;
  const int status = reply.status;
  xdr_free(codec(xdr___env_create_reply), reinterpret_cast<char*>(&reply));
  return status;
}

int ProcsClient::env_open(int32_t env, const std::string& home, uint32_t flags) {
  std::string name = home;
  __env_open_msg msg{env, name.data(), flags, 0600};
  __env_open_reply reply{};
  if (!call(DB_PROC_ENV_OPEN, codec(xdr___env_open_msg), &msg, codec(xdr___env_open_reply), &reply)) return -1;
  const int status = reply.status;
  xdr_free(codec(xdr___env_open_reply), reinterpret_cast<char*>(&reply));
  return status;
}

// Makes two calls: the first yields a database handle, the second opens the file on it. If the
// create fails or either call does not complete, *id is left untouched; once the open has been
// answered it is set, whatever the status.
int ProcsClient::open_btree(int32_t env, const std::string& file, int32_t* id) {
  __db_create_msg create{0, env};
  __db_create_reply made{};
  if (!call(DB_PROC_DB_CREATE, codec(xdr___db_create_msg), &create, codec(xdr___db_create_reply), &made)) return -1;
  const int db = made.db_id;
  const int created = made.status;
  xdr_free(codec(xdr___db_create_reply), reinterpret_cast<char*>(&made));
  if (created != 0) return created;
  std::string name = file, sub;
  __db_open_msg open{db, name.data(), sub.data(), KDB_BTREE, KDB_CREATE, 0600};
  __db_open_reply opened{};
  if (!call(DB_PROC_DB_OPEN, codec(xdr___db_open_msg), &open, codec(xdr___db_open_reply), &opened)) return -1;
  const int status = opened.status;
  xdr_free(codec(xdr___db_open_reply), reinterpret_cast<char*>(&opened));
  *id = db;
  return status;
}

int ProcsClient::db_close(int32_t db) {
  __db_close_msg msg{db, 0};
  __db_close_reply reply{};
  if (!call(DB_PROC_DB_CLOSE, codec(xdr___db_close_msg), &msg, codec(xdr___db_close_reply), &reply)) return -1;
  const int status = reply.status;
  xdr_free(codec(xdr___db_close_reply), reinterpret_cast<char*>(&reply));
  return status;
}

int ProcsClient::db_put(int32_t db, const std::string& key, const std::string& data) {
  std::string k = key, d = data;
  __db_put_msg msg{};
  msg.db_id = db;
  // Keys and values travel as a length and a pointer, so they may contain zero bytes.
  msg.key = {static_cast<u_int>(k.size()), k.data()};
  msg.data = {static_cast<u_int>(d.size()), d.data()};
  __db_put_reply reply{};
  if (!call(DB_PROC_DB_PUT, codec(xdr___db_put_msg), &msg, codec(xdr___db_put_reply), &reply)) return -1;
  const int status = reply.status;
  xdr_free(codec(xdr___db_put_reply), reinterpret_cast<char*>(&reply));
  return status;
}

ProcsRecord ProcsClient::db_get(int32_t db, const std::string& key) {
  std::string k = key;
  __db_get_msg msg{};
  msg.db_id = db;
  msg.key = {static_cast<u_int>(k.size()), k.data()};
  __db_get_reply reply{};
  ProcsRecord record;
  // The record still has its default status of -1 here, which marks a call that did not complete.
  if (!call(DB_PROC_DB_GET, codec(xdr___db_get_msg), &msg, codec(xdr___db_get_reply), &reply)) return record;
  record.status = reply.status;
  // The data must be copied before xdr_free, which releases the buffer it points to.
  record.data.assign(reply.data.data_val, reply.data.data_len);
  xdr_free(codec(xdr___db_get_reply), reinterpret_cast<char*>(&reply));
  return record;
}

}  // namespace kestrune::bench
