/*
 * Carries a test client's traffic to the server and keeps account of what each commit was told.
 * After open(), put_all writes within the caller's transaction, commit_into_ledger files the tag
 * by the answer, and read_all fetches the records for comparison. Both the ledger and the failure
 * text rest on connection_lost, which tells a vanished server from one that answered an error.
 */
#include "ledger_session.h"

#include <cstdlib>

namespace kestrune::test {
namespace {

constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

}  // namespace

int LedgerSession::open() {
  int rc = remote_env_create(&env, "localhost", 0);
  if (rc == 0) rc = remote_env_set_timeout(env, 10000);
  if (rc == 0) rc = env->open("home", kEnvFlags, 0);
  if (rc == 0) rc = db_create(&db, env, 0);
  if (rc == 0) rc = db->open(database, nullptr, KDB_BTREE, KDB_CREATE, 0);
  return rc;
}

LedgerSession::~LedgerSession() {
  if (env != nullptr) (void)env->close(0);
}

int put_all(Database* db, Transaction* txn, const std::vector<std::pair<std::string, std::string>>& records) {
  // Copied by value because Datum takes a writable pointer, which data() of a const string does
  // not give.
  for (auto [key, value] : records) {
    Datum k{key.data(), static_cast<uint32_t>(key.size()), 0, 0, 0, 0, 0};
    Datum v{value.data(), static_cast<uint32_t>(value.size()), 0, 0, 0, 0, 0};
    if (int rc = db->put(txn, &k, &v, 0); rc != 0) return rc;
  }
  return 0;
}

int read_all(Database* db, Records* out) {
  Cursor* cursor = nullptr;
  int rc = db->cursor(nullptr, &cursor, 0);
  if (rc != 0) return rc;
  for (;;) {
    Datum k{}, v{};
    rc = cursor->get(&k, &v, KDB_NEXT);
    if (rc != 0) break;
    (*out)[std::string(static_cast<char*>(k.data), k.size)] = std::string(static_cast<char*>(v.data), v.size);
  }
  (void)cursor->close();
  // Running off the end is the loop's normal finish, so KDB_NOTFOUND counts as success.
  return rc == KDB_NOTFOUND ? 0 : rc;
}

bool connection_lost(int rc) {
  return rc == KDB_CLIENT_DISCONNECTED || rc == KDB_CLIENT_TIMEDOUT || rc == KDB_CLIENT_NOSERVER;
}

unsigned env_number(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  // Base 0 reads 0x10 as 16 and 010 as 8; an empty variable counts as unset.
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : fallback;
}

bool commit_into_ledger(Transaction* txn, const std::string& tag, ClientLedger* ledger, std::string* failure) {
  // Filed as in flight before the commit is sent, so a connection lost during the call leaves the
  // tag in the right set.
  ledger->absent.erase(tag);
  ledger->in_flight.insert(tag);
  const int rc = txn_commit(txn, 0);
  if (rc == 0) {
    ledger->in_flight.erase(tag);
    ledger->acknowledged.insert(tag);
    return true;
  }
  if (connection_lost(rc)) return false;
  ledger->in_flight.erase(tag);
  ledger->absent.insert(tag);
  return note_answer(rc, "txn_commit", failure);
}

bool note_answer(int rc, const char* what, std::string* failure) {
  if (rc == 0) return true;
  if (!connection_lost(rc)) *failure = std::string(what) + ": " + client_strerror(rc);
  return false;
}

}  // namespace kestrune::test
