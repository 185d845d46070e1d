/*
 * Runs a client that writes predictable records in transactions and checks what it reads back, so
 * that wrong answers and stalls on the server show up. run_control() opens one Session and repeats
 * round() on it until told to stop or until too many answers were wrong; the Session's destructor
 * closes the environment on each way out. Results go into the shared report under the caller's
 * lock.
 */
#include "control_client.h"

#include <kestrune/client.h>

#include <chrono>
#include <thread>

namespace kestrune::test {
namespace {

constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

// The Datum only points into the string, so the string must outlive it and stay unchanged while it
// is in use.
Datum datum(std::string& bytes) { return Datum{bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0, 0, 0, 0}; }
std::string text(const Datum& d) { return std::string(static_cast<const char*>(d.data), d.size); }

struct Session {
  Environment* env = nullptr;
  Database* db = nullptr;
  // Each step runs only if those before it succeeded, and the first error is returned. An
  // environment that was created but failed to open is still closed by the destructor.
  int open(const std::string& home) {
    RemoteOptions options;
    options.call_timeout_ms = 30000;
    int rc = remote_env_create(&env, options);
    if (rc == 0) rc = env->open(home.c_str(), kEnvFlags, 0);
    if (rc == 0) rc = db_create(&db, env, 0);
    if (rc == 0) rc = db->open("control.db", nullptr, KDB_BTREE, KDB_CREATE, 0);
    return rc;
  }
  ~Session() {
    if (env != nullptr) (void)env->close(0);
  }
};

// One round; "" when every answer was right, else what was wrong.
std::string round(Session& s, uint64_t n) {
  // Keys repeat every 500 rounds, but the value holds the full round number, so an old record is
  // told from the new one. Round 527 writes "control-27" with "value 527" and 227 letters h; round
  // 27 wrote "value 27" and 27 letters b.
  std::string key = "control-" + std::to_string(n % 500);
  std::string value = "value " + std::to_string(n) + std::string(n % 300, static_cast<char>('a' + n % 26));
  Datum k = datum(key), v = datum(value);
  Transaction* txn = nullptr;
  int rc = txn_begin(s.env, nullptr, &txn, 0);
  if (rc != 0) return "txn_begin: " + std::string(client_strerror(rc));
  rc = s.db->put(txn, &k, &v, 0);
  if (rc != 0) {
    (void)txn_abort(txn);
    return "put: " + std::string(client_strerror(rc));
  }
  Datum in_txn{};
  rc = s.db->get(txn, &k, &in_txn, 0);
  if (rc != 0 || text(in_txn) != value) {
    (void)txn_abort(txn);
    return "get in its own transaction: " + (rc != 0 ? std::string(client_strerror(rc)) : text(in_txn));
  }
  rc = txn_commit(txn, 0);
  if (rc != 0) return "txn_commit: " + std::string(client_strerror(rc));

  Datum got{};
  // Without a transaction, and after the commit, this read checks the committed record; the one
  // before it checked that the transaction sees its own write.
  rc = s.db->get(nullptr, &k, &got, 0);
  if (rc != 0) return "get " + key + ": " + client_strerror(rc);
  if (text(got) != value) return "get " + key + " answered " + text(got).substr(0, 40);

  Cursor* cursor = nullptr;
  rc = s.db->cursor(nullptr, &cursor, 0);
  if (rc != 0) return "cursor: " + std::string(client_strerror(rc));
  Datum ck = datum(key), cv{};
  rc = cursor->get(&ck, &cv, KDB_SET_RANGE);
  // The verdict is kept rather than returned at once, so that the cursor is closed whatever the
  // answer was.
  std::string wrong;
  if (rc != 0) {
    wrong = "cursor set_range " + key + ": " + client_strerror(rc);
  } else if (text(ck) != key || text(cv) != value) {
    wrong = "cursor set_range " + key + " stood on " + text(ck);
  }
  (void)cursor->close();
  return wrong;
}

}  // namespace

void run_control(const std::string& home, const std::atomic<bool>& stop, ControlReport* report, std::mutex* lock) {
  Session session;
  int rc = session.open(home);
  if (rc != 0) {
    std::lock_guard<std::mutex> hold(*lock);
    report->wrong_answers.push_back("open: " + std::string(client_strerror(rc)));
    return;
  }
  for (uint64_t n = 0; !stop.load(); ++n) {
    const auto start = std::chrono::steady_clock::now();
    const std::string wrong = round(session, n);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    {
      // The lock is taken only after the round, so a slow server never keeps others waiting for
      // the report.
      std::lock_guard<std::mutex> hold(*lock);
      ++report->rounds;
      if (static_cast<uint64_t>(took) > report->worst_round_us) report->worst_round_us = took;
      if (!wrong.empty()) report->wrong_answers.push_back("round " + std::to_string(n) + ": " + wrong);
    }
    if (!wrong.empty() && report->wrong_answers.size() > 20) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kestrune::test
