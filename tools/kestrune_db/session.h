// The connection of kestrune_db to a server home, and the database that one
// command works on. A command-line run makes one; the shell keeps one for
// the whole session and opens each command's database anew.
#ifndef KESTRUNE_TOOLS_SESSION_H
#define KESTRUNE_TOOLS_SESSION_H

#include <kestrune/client.h>

#include <cstdint>
#include <string>

#include "options.h"

namespace kestrune::tools {

// How a command uses its database.
enum class Access {
  kRead,    // it must exist; opened read-only
  kWrite,   // it must exist
  kCreate,  // made when it does not exist
};

// The settings of a database that a command makes.
struct NewDatabase {
  int type = KDB_BTREE;
  uint32_t db_flags = 0;
  uint32_t re_len = 0;  // 0: variable-length records
  int re_pad = -1;      // -1: the store's pad byte
  bool exclusive = false;  // EEXIST rather than opening one that another client made meanwhile
};

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the database and the environment (the server ends what the
  // session left open: its transactions abort).
  ~Session();

  // Opens the environment of o.home at o.host (or on o.socket), unless it is
  // open already for the same server, home, timeout and TLS files; another
  // one is closed first. 0 or the
  // client's status (the session is then unconnected).
  int connect(const Options& o);
  bool connected() const { return env_ != nullptr; }
  const std::string& host() const { return host_; }  // of the connection; empty when unconnected
  const std::string& socket() const { return socket_; }  // its Unix socket; empty for TCP
  void disconnect();

  // Opens the database named by --db and --subdb, closing the previous one;
  // under kCreate a database that does not exist is made with the settings
  // of fresh. A create that meets another client's (KDB_LOCK_DEADLOCK) is
  // tried again. 0, or the store's status (ENOENT for a missing database).
  int open_db(const Options& o, Access access, const NewDatabase& fresh = NewDatabase{});
  void close_db();

  Environment* env() { return env_; }
  Database* db() { return db_; }

 private:
  int open_once(const Options& o, Access access, const NewDatabase& fresh);

  Environment* env_ = nullptr;
  Database* db_ = nullptr;
  std::string host_, socket_, home_;
  uint32_t timeout_ms_ = 0;
  std::string tls_;  // the TLS files it was made with, side by side
};

// The record length and pad byte of an open database, from its statistics
// (0 and -1 for variable-length records).
int fixed_length_of(Database* db, uint32_t* re_len, int* re_pad);
// The number of key/data pairs in an open database, from its statistics.
int records_of(Database* db, uint64_t* count);

}  // namespace kestrune::tools

#endif
