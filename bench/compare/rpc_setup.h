// The handles a load on our server needs, made over a connection of their
// own before the load starts: an environment on one of the server's homes
// and a btree in it. Handle ids are the server's and any connection may use
// them, so every load connection shares one database id.
#ifndef KESTRUNE_BENCH_COMPARE_RPC_SETUP_H
#define KESTRUNE_BENCH_COMPARE_RPC_SETUP_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::bench {

// Opens an environment on `home` with `env_flags` (KDB_ENV_NOSYNC or not)
// and the btree `file` in it, created when missing, over `fd`. Returns the
// database id and sets *env_id, or returns -1 with *error set. Handles
// outlive their connection, so the caller closes the environment (and the
// database with it) with close_environment when the load is over.
int32_t open_bench_database(int fd, const std::string& home, uint32_t env_flags, const std::string& file,
                            int32_t* env_id, std::string* error);
// Closes `env_id` and everything in it; false with *error set on failure.
bool close_environment(int fd, int32_t env_id, std::string* error);

// Environment handles that stay open and idle while a load runs, spread
// over as many connections as the per-connection quota needs. The
// destructor closes every handle and then the connections.
class IdleEnvironments {
 public:
  IdleEnvironments() = default;
  ~IdleEnvironments();
  IdleEnvironments(const IdleEnvironments&) = delete;
  IdleEnvironments& operator=(const IdleEnvironments&) = delete;

  // Opens `count` environments on `home`. false with *error set when one
  // fails; those opened so far stay until close().
  bool open(uint16_t port, const std::string& home, int count, std::string* error);
  // Closes every handle and connection; false when a close failed.
  bool close();

 private:
  struct Holder {
    int fd = -1;
    std::vector<int32_t> env_ids;
  };
  std::vector<Holder> holders_;
};

}  // namespace kestrune::bench

#endif
