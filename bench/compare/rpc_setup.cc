/*
 * Makes and closes server environments and databases through RPC calls. Each call packs its
 * arguments word by word and goes through call_ok, which turns a missing reply or a nonzero status
 * into an error text. A handle takes two calls: the first returns an id in the reply's second
 * word, and the second opens that id. IdleEnvironments repeats the environment part over several
 * connections and keeps each id beside the descriptor that made it, for close() to walk.
 */
#include "bench/compare/rpc_setup.h"

#include <unistd.h>

#include "bench/compare/load_wire.h"
#include "bench/compare/tls_stream.h"

namespace kestrune::bench {
namespace {

constexpr uint32_t kProcEnvClose = 2;
constexpr uint32_t kProcEnvCreate = 3;
constexpr uint32_t kProcEnvOpen = 4;
constexpr uint32_t kProcDbCreate = 12;
constexpr uint32_t kProcDbOpen = 20;
constexpr uint32_t kCreate = 0x1;
constexpr uint32_t kInitAll = 0x20 | 0x40 | 0x80 | 0x100;  // lock, log, mpool, txn: accepted
constexpr uint32_t kAutoCommit = 0x1000;
constexpr uint32_t kBtree = 1;
// Below the server's 256 environments per connection, with room to spare.
constexpr int kEnvironmentsPerConnection = 250;

// The call's results begin with a status; a nonzero one is a failure.
bool call_ok(int fd, uint32_t procedure, const std::string& args, const char* what, std::string* results,
             std::string* error) {
  // The size is checked before the status is read, so a reply too short to hold one counts as no
  // reply.
  if (!rpc_call(fd, procedure, args, results) || results->size() < 4) {
    *error = std::string(what) + ": no reply";
    return false;
  }
  const int32_t status = static_cast<int32_t>(word_at(results->data()));
  if (status != 0) {
    *error = std::string(what) + ": status " + std::to_string(status);
    return false;
  }
  return true;
}

int32_t open_environment(int fd, const std::string& home, uint32_t env_flags, std::string* error) {
  std::string args, results;
  put_word(args, 0);  // the server's default timeout
  // The id follows the status, so eight bytes are needed here where call_ok accepts four.
  if (!call_ok(fd, kProcEnvCreate, args, "env_create", &results, error) || results.size() < 8) return -1;
  const int32_t env_id = static_cast<int32_t>(word_at(results.data() + 4));
  args.clear();
  put_word(args, static_cast<uint32_t>(env_id));
  put_opaque(args, home);
  put_word(args, kCreate | kInitAll | env_flags);
  put_word(args, 0);
  if (!call_ok(fd, kProcEnvOpen, args, "env_open", &results, error)) return -1;
  return env_id;
}

}  // namespace

int32_t open_bench_database(int fd, const std::string& home, uint32_t env_flags, const std::string& file,
                            int32_t* env_id_out, std::string* error) {
  const int32_t env_id = open_environment(fd, home, env_flags, error);
  if (env_id < 0) return -1;
  *env_id_out = env_id;
  // The environment id is already handed out, so the caller can still close the environment when a
  // database call below fails.
  std::string args, results;
  put_word(args, 0);
  put_word(args, static_cast<uint32_t>(env_id));
  if (!call_ok(fd, kProcDbCreate, args, "db_create", &results, error) || results.size() < 8) return -1;
  const int32_t db_id = static_cast<int32_t>(word_at(results.data() + 4));
  args.clear();
  put_word(args, static_cast<uint32_t>(db_id));
  put_opaque(args, file);
  put_opaque(args, "");
  put_word(args, kBtree);
  put_word(args, kCreate | kAutoCommit);
  put_word(args, 0);
  if (!call_ok(fd, kProcDbOpen, args, "db_open", &results, error)) return -1;
  return db_id;
}

bool close_environment(int fd, int32_t env_id, std::string* error) {
  std::string args, results;
  put_word(args, static_cast<uint32_t>(env_id));
  put_word(args, 0);
  return call_ok(fd, kProcEnvClose, args, "env_close", &results, error);
}

bool IdleEnvironments::open(uint16_t port, const std::string& home, int count, std::string* error) {
  while (count > 0) {
    Holder holder;
    holder.fd = stream_connect(port);
    if (holder.fd < 0) {
      *error = "cannot connect for idle environments";
      return false;
    }
    // Stored before any environment is opened, so that after a failure close() still finds this
    // descriptor and the ids made on it.
    holders_.push_back(holder);
    // Both loops share count: 600 gives connections holding 250, 250 and 100. A count of zero or
    // less connects nothing and succeeds.
    for (int i = 0; i < kEnvironmentsPerConnection && count > 0; ++i, --count) {
      const int32_t env_id = open_environment(holders_.back().fd, home, 0, error);
      if (env_id < 0) return false;
      holders_.back().env_ids.push_back(env_id);
    }
  }
  return true;
}

bool IdleEnvironments::close() {
  bool ok = true;
  for (Holder& holder : holders_) {
    for (int32_t env_id : holder.env_ids) {
      std::string error;
      // The call stands left of && so that an earlier failure does not skip the remaining closes.
      ok = close_environment(holder.fd, env_id, &error) && ok;
    }
    stream_close(holder.fd);
  }
  // Emptying the list makes a second close(), such as the destructor's, do nothing.
  holders_.clear();
  return ok;
}

IdleEnvironments::~IdleEnvironments() { close(); }

}  // namespace kestrune::bench
