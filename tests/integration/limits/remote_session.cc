/*
 * Connects to a server on the local host and turns string keys and values into the client
 * library's records. The constructor runs create, open environment, create database and open in
 * that order, stopping at the first error, which stays in status_. The calls use db_ unchecked, so
 * status() has to be 0 first.
 */
#include "remote_session.h"

namespace kestrune::test {

RemoteSession::RemoteSession(const std::string& home, const std::string& file) {
  constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;
  status_ = remote_env_create(&env_, "localhost", 0);
  if (status_ == 0) status_ = env_->open(home.c_str(), kEnvFlags, 0);
  if (status_ == 0) status_ = db_create(&db_, env_, 0);
  if (status_ == 0) status_ = db_->open(file.c_str(), nullptr, KDB_BTREE, KDB_CREATE, 0);
}

// The database goes first because it was made inside the environment.
RemoteSession::~RemoteSession() {
  if (db_ != nullptr) db_->close(0);
  if (env_ != nullptr) env_->close(0);
}

int RemoteSession::put(const std::string& key, const std::string& value, Transaction* txn) {
  Datum k{}, v{};
  k.data = const_cast<char*>(key.data());
  k.size = static_cast<uint32_t>(key.size());
  v.data = const_cast<char*>(value.data());
  v.size = static_cast<uint32_t>(value.size());
  return db_->put(txn, &k, &v, 0);
}

int RemoteSession::get(const std::string& key, std::string* value, Transaction* txn) {
  Datum k{}, v{};
  k.data = const_cast<char*>(key.data());
  k.size = static_cast<uint32_t>(key.size());
  int rc = db_->get(txn, &k, &v, 0);
  if (rc == 0) value->assign(static_cast<const char*>(v.data), v.size);
  return rc;
}

}  // namespace kestrune::test
