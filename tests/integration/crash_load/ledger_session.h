// What the crash and power-cut tests' clients share: a client's connection
// to the server's home "home" and one database there, and the writes and
// reads they make through it.
#ifndef KESTRUNE_TESTS_CRASH_LOAD_LEDGER_SESSION_H
#define KESTRUNE_TESTS_CRASH_LOAD_LEDGER_SESSION_H

#include <kestrune/client.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::test {

using Records = std::map<std::string, std::string>;

// A client's environment on the server's home "home" and the btree
// `database` there (made when missing).
struct LedgerSession {
  explicit LedgerSession(const char* database) : database(database) {}
  // Frees the local handles whether or not the server still answers.
  ~LedgerSession();
  LedgerSession(const LedgerSession&) = delete;
  LedgerSession& operator=(const LedgerSession&) = delete;
  // 0, or the status of the step that failed.
  int open();

  const char* database;
  Environment* env = nullptr;
  Database* db = nullptr;
};

// Puts every record in txn (null: each as its own transaction); the first
// failure's status, or 0.
int put_all(Database* db, Transaction* txn, const std::vector<std::pair<std::string, std::string>>& records);

// Every record of the database, read with a cursor outside any transaction.
int read_all(Database* db, Records* out);

}  // namespace kestrune::test

#endif
