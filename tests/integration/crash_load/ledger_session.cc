#include "ledger_session.h"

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
  return rc == KDB_NOTFOUND ? 0 : rc;
}

}  // namespace kestrune::test
