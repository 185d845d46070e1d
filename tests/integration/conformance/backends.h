// The ways the conformance suite reaches a store: the embedded library in
// this process, and a kestrune_db_svc server over RPC: on plain TCP through
// the port mapper, over TLS with a client certificate, and on the server's
// Unix socket. A scenario gets an open environment from a Backend and
// cannot tell which one it has.
#ifndef KESTRUNE_TESTS_CONFORMANCE_BACKENDS_H
#define KESTRUNE_TESTS_CONFORMANCE_BACKENDS_H

#include <gtest/gtest.h>
#include <kestrune/client.h>
#include <kestrune/store.h>

#include <memory>
#include <string>

#include "server_process.h"

namespace kestrune::conformance {

// Environment open flags every scenario uses.
constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

class Backend {
 public:
  virtual ~Backend() = default;
  // A new environment handle, not yet open; 0 or an error.
  virtual int create(Environment** env) = 0;
  // What to open it on.
  virtual std::string home() const = 0;
};

// A fresh home directory per backend.
std::unique_ptr<Backend> make_embedded_backend();
// The one server of this test process (started on first use, with one home
// of its own); every backend shares it, so scenarios name their databases
// uniquely.
std::unique_ptr<Backend> make_remote_backend();
// The same server, reached on its Unix socket (its default path).
std::unique_ptr<Backend> make_socket_backend();
// The same server, reached over TLS (certificates made by the test).
std::unique_ptr<Backend> make_remote_tls_backend();
// The server behind make_remote_backend, started if need be (null if it
// would not start).
test::ServerProcess* shared_server();

// The parameter of every scenario.
enum class Kind { kEmbedded, kRemote, kRemoteTls, kSocket };
std::string kind_name(const testing::TestParamInfo<Kind>& info);

// A fixture with an open environment on either backend, and helpers.
class Scenario : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A database file name unique to the running test.
  std::string file(const std::string& suffix = "") const;
  // db_create + set_flags (when non-zero) + open with KDB_CREATE.
  Database* open_db(int type, uint32_t db_flags = 0, const std::string& suffix = "", uint32_t re_len = 0);
  // Closes every database that open_db made and is still open.
  void forget(Database* db);

  std::unique_ptr<Backend> backend_;
  Environment* env_ = nullptr;
  std::vector<Database*> dbs_;
};

// Records as strings. The Datum points into the argument, so it takes only
// what outlives it: a string the caller keeps, or a literal.
Datum datum(const std::string& bytes);
Datum datum(std::string&&) = delete;
Datum datum(const char* literal);
std::string text(const Datum& d);
// put, get through a handle; return codes as the library gives them.
int put(Database* db, Transaction* txn, const std::string& k, const std::string& v, uint32_t flags = 0);
int get(Database* db, Transaction* txn, const std::string& k, std::string* v, uint32_t flags = 0);
std::string recno(uint32_t n);

// Every scenario runs on every backend: embedded, over TCP, over the socket.
#define KESTRUNE_BOTH_BACKENDS(suite) \
  INSTANTIATE_TEST_SUITE_P(Both, suite,                                                                           \
                           testing::Values(Kind::kEmbedded, Kind::kRemote, Kind::kRemoteTls, Kind::kSocket), kind_name)

}  // namespace kestrune::conformance

#endif
