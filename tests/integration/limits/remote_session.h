// One client connection to the test's server, through the client library:
// an open environment on a home and one database in it, with string-typed
// record calls.
#ifndef KESTRUNE_TESTS_INTEGRATION_LIMITS_REMOTE_SESSION_H
#define KESTRUNE_TESTS_INTEGRATION_LIMITS_REMOTE_SESSION_H

#include <kestrune/client.h>
#include <kestrune/store.h>

#include <string>

namespace kestrune::test {

class RemoteSession {
 public:
  // Connects, opens the home and the btree `file` (created when missing);
  // status() is 0 when all of it worked.
  RemoteSession(const std::string& home, const std::string& file);
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  int status() const { return status_; }
  Environment* env() const { return env_; }
  Database* db() const { return db_; }

  int put(const std::string& key, const std::string& value, Transaction* txn = nullptr);
  // 0 with *value set, or the error.
  int get(const std::string& key, std::string* value, Transaction* txn = nullptr);

 private:
  Environment* env_ = nullptr;
  Database* db_ = nullptr;
  int status_ = 0;
};

}  // namespace kestrune::test

#endif
