/*
 * Gives each conformance test an open environment, whichever way its parameter says the store is
 * reached. SetUp picks a Backend, takes a handle from create() and opens it on home(); TearDown
 * closes the test's databases, then the environment. The remote backends share one server process,
 * started on first use, and answer KDB_CLIENT_NOSERVER when there is none. The free functions turn
 * strings into Datum records and back.
 */
#include "backends.h"

#include <cstring>
#include <fstream>

#include "test_certificates.h"

namespace kestrune::conformance {
namespace {

// The shared server is started on a directory of this name, and the remote backends open the
// environment by the bare name, not a path.
constexpr const char* kHomeName = "conformance";
// Where the shared server listens for local clients: its default.
constexpr const char* kServerSocket = "/run/kestrune_db_svc/socket";

class EmbeddedBackend : public Backend {
 public:
  EmbeddedBackend() { home_ = dir_.sub(kHomeName, true); }
  int create(Environment** env) override { return db_env_create(env, 0); }
  std::string home() const override { return home_; }

 private:
  test::TempDir dir_;
  std::string home_;
};

class RemoteBackend : public Backend {
 public:
  int create(Environment** env) override {
    if (shared_server() == nullptr) return KDB_CLIENT_NOSERVER;
    return remote_env_create(env, "localhost", 0);
  }
  std::string home() const override { return kHomeName; }
};

class SocketBackend : public Backend {
 public:
  int create(Environment** env) override {
    if (shared_server() == nullptr) return KDB_CLIENT_NOSERVER;
    RemoteOptions options;
    options.socket_path = kServerSocket;
    return remote_env_create(env, options);
  }
  std::string home() const override { return kHomeName; }
};

// Members are destroyed in reverse order, so the server goes before the certificates and the
// directory it was started on.
struct SharedServer {
  test::TempDir dir;
  std::unique_ptr<test::TestTls> tls;
  std::unique_ptr<test::ServerProcess> server;
  bool tried = false;
};

SharedServer& shared() {
  static SharedServer s;
  return s;
}

class RemoteTlsBackend : public Backend {
 public:
  int create(Environment** env) override {
    if (shared_server() == nullptr) return KDB_CLIENT_NOSERVER;
    // Set whenever shared_server() returns a server, since the certificates are made before the
    // process is started.
    const test::TestTls& tls = *shared().tls;
    RemoteOptions options;
    options.host = "localhost";
    options.tls_ca = tls.ca.certificate_file().c_str();
    options.tls_certificate = tls.client.certificate.c_str();
    options.tls_key = tls.client.key.c_str();
    return remote_env_create(env, options);
  }
  std::string home() const override { return kHomeName; }
};

}  // namespace

std::unique_ptr<Backend> make_embedded_backend() { return std::make_unique<EmbeddedBackend>(); }
std::unique_ptr<Backend> make_remote_backend() { return std::make_unique<RemoteBackend>(); }
std::unique_ptr<Backend> make_socket_backend() { return std::make_unique<SocketBackend>(); }
std::unique_ptr<Backend> make_remote_tls_backend() { return std::make_unique<RemoteTlsBackend>(); }

// Starts the server on the first call and checks on later ones that it still runs. A failed start
// or a death is reported once; from then on the pointer stays null, and since tried is true no
// second start is made.
test::ServerProcess* shared_server() {
  SharedServer& s = shared();
  if (!s.tried) {
    s.tried = true;
    std::string home = s.dir.sub(kHomeName, true);
    // One server for plain TCP and TLS alike: TLS offered, not required.
    s.tls = std::make_unique<test::TestTls>(s.dir.path());
    const std::string config = s.dir.sub("server.conf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server is started on it.
    std::ofstream(config) << "[tls]\ncertificate = \"" << s.tls->server.certificate << "\"\nkey = \""
                          << s.tls->server.key << "\"\nclient_ca = \"" << s.tls->ca.certificate_file()
                          << "\"\nrequired = false\n";
    s.server = std::make_unique<test::ServerProcess>(std::vector<std::string>{"-c", config, "-h", home});
    if (!s.server->wait_ready()) {
      ADD_FAILURE() << "the server did not start: " << s.server->err();
      s.server.reset();
    }
  }
  if (s.server != nullptr && !s.server->running()) {
    ADD_FAILURE() << "the server died: " << s.server->err();
    s.server.reset();
  }
  return s.server.get();
}

std::string kind_name(const testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kEmbedded: return "Embedded";
    case Kind::kRemote: return "Remote";
    case Kind::kSocket: return "Socket";
    case Kind::kRemoteTls: return "RemoteTls";
  }
  return "Unknown";
}

void Scenario::SetUp() {
  switch (GetParam()) {
    case Kind::kEmbedded: backend_ = make_embedded_backend(); break;
    case Kind::kRemote: backend_ = make_remote_backend(); break;
    case Kind::kSocket: backend_ = make_socket_backend(); break;
    case Kind::kRemoteTls: backend_ = make_remote_tls_backend(); break;
  }
  ASSERT_EQ(backend_->create(&env_), 0);
  int rc = env_->open(backend_->home().c_str(), kEnvFlags, 0);
  // TearDown runs even after a fatal failure here, so a handle that did not open is closed and
  // nulled before the assertion returns; otherwise it would be closed twice.
  if (rc != 0) {
    env_->close(0);
    env_ = nullptr;
  }
  ASSERT_EQ(rc, 0) << client_strerror(rc);
}

void Scenario::TearDown() {
  for (Database* db : dbs_) db->close(0);
  dbs_.clear();
  if (env_ != nullptr) {
    EXPECT_EQ(env_->close(0), 0);
  }
  env_ = nullptr;
}

// Remote tests share one home, so the name carries suite, test and backend: suite Both/Puts, test
// Get/Remote and suffix .2 give Both_Puts.Get_Remote.2. A slash left in would read as a directory.
std::string Scenario::file(const std::string& suffix) const {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + suffix;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

// The handle goes into dbs_ and is closed in TearDown, so a test that closes it itself must call
// forget(). Returns null, with the test marked failed, when create or open fails.
Database* Scenario::open_db(int type, uint32_t db_flags, const std::string& suffix, uint32_t re_len) {
  Database* db = nullptr;
  EXPECT_EQ(db_create(&db, env_, 0), 0);
  if (db == nullptr) return nullptr;
  if (db_flags != 0) {
    EXPECT_EQ(db->set_flags(db_flags), 0);
  }
  if (re_len != 0) {
    EXPECT_EQ(db->set_re_len(re_len), 0);
  }
  int rc = db->open(file(suffix).c_str(), nullptr, type, KDB_CREATE, 0);
  EXPECT_EQ(rc, 0) << client_strerror(rc);
  if (rc != 0) {
    db->close(0);
    return nullptr;
  }
  dbs_.push_back(db);
  return db;
}

// Only drops the handle from the list, without closing it; one that is not listed is ignored.
void Scenario::forget(Database* db) {
  for (auto it = dbs_.begin(); it != dbs_.end(); ++it) {
    if (*it == db) {
      dbs_.erase(it);
      return;
    }
  }
}

Datum datum(const std::string& bytes) {
  Datum d{};
  d.data = const_cast<char*>(bytes.data());
  d.size = static_cast<uint32_t>(bytes.size());
  return d;
}

Datum datum(const char* literal) {
  Datum d{};
  d.data = const_cast<char*>(literal);
  d.size = static_cast<uint32_t>(std::strlen(literal));
  return d;
}

// Built from the size, not a terminator, so zero bytes inside a record survive.
std::string text(const Datum& d) {
  return d.data == nullptr ? std::string() : std::string(static_cast<const char*>(d.data), d.size);
}

int put(Database* db, Transaction* txn, const std::string& k, const std::string& v, uint32_t flags) {
  Datum key = datum(k), data = datum(v);
  return db->put(txn, &key, &data, flags);
}

int get(Database* db, Transaction* txn, const std::string& k, std::string* v, uint32_t flags) {
  Datum key = datum(k), data{};
  int rc = db->get(txn, &key, &data, flags);
  if (rc == 0) *v = text(data);
  return rc;
}

// The four bytes of n in the host's order, zeros included: on a little-endian machine recno(1) is
// 01 00 00 00.
std::string recno(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); }

}  // namespace kestrune::conformance
