// The procedure benchmark's own server process and RPC client: the server
// binary on a fresh temporary home, and typed calls of the few procedures
// the benchmark makes, over the RPC runtime's TCP client on loopback.
#ifndef KESTRUNE_BENCH_PROCS_PROCS_CLIENT_H
#define KESTRUNE_BENCH_PROCS_PROCS_CLIENT_H

#include <rpc/rpc.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "server_child.h"

namespace kestrune::bench {

// The server binary: $KESTRUNE_SERVER, else the one this tree built.
std::string procs_server_binary();

// A server process on a temporary home (the folder `home` in it). The
// destructor kills it (SIGKILL) and removes the folder.
class ProcsServer {
 public:
  // Starts the binary with -h <home> and its output discarded, and waits
  // until it answers a null call; ready() tells whether it did.
  explicit ProcsServer(const std::string& binary);
  bool ready() const { return child_.ready(); }

 private:
  ServerChild child_;
};

// A status and the data a get answered.
struct ProcsRecord {
  int status = -1;
  std::string data;
};

// An RPC client of the server. Each call answers the reply's status (or -1
// when the call did not complete) and releases what the runtime decoded.
class ProcsClient {
 public:
  ProcsClient();  // connects; ok() tells whether it did
  ~ProcsClient();
  ProcsClient(const ProcsClient&) = delete;
  ProcsClient& operator=(const ProcsClient&) = delete;
  bool ok() const { return client_ != nullptr; }

  bool null_call();
  // The new environment's id through *id.
  int env_create(int32_t* id);
  int env_open(int32_t env, const std::string& home, uint32_t flags);
  // db_create then db_open of a btree database made when missing; its id
  // through *id.
  int open_btree(int32_t env, const std::string& file, int32_t* id);
  int db_close(int32_t db);
  int db_put(int32_t db, const std::string& key, const std::string& data);
  ProcsRecord db_get(int32_t db, const std::string& key);

 private:
  bool call(u_long proc, xdrproc_t msg_codec, void* msg, xdrproc_t reply_codec, void* reply);
  CLIENT* client_ = nullptr;
};

}  // namespace kestrune::bench

#endif
