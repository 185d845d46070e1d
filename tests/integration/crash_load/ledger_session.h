// What the crash and power-cut tests' clients share: a client's connection
// to the server's home "home" and one database there, and the writes and
// reads they make through it.
#ifndef KESTRUNE_TESTS_CRASH_LOAD_LEDGER_SESSION_H
#define KESTRUNE_TESTS_CRASH_LOAD_LEDGER_SESSION_H

#include <kestrune/client.h>

#include "commit_ledger.h"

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

// Whether rc says the server went away (killed, or its power cut) rather
// than that it answered.
bool connection_lost(int rc);

// The number in the environment variable `name`, or fallback when unset.
unsigned env_number(const char* name, unsigned fallback);

// Commits txn, whose writes carry tag, and records in ledger what its answer
// claims: acknowledged on 0, absent on an error the server answered (such a
// commit must have left nothing behind), in flight when the connection was
// lost before an answer. True on 0; false otherwise, with *failure set to
// the error when the server answered one.
bool commit_into_ledger(Transaction* txn, const std::string& tag, ClientLedger* ledger, std::string* failure);

// Sets *failure to what failed and why unless rc is 0 or a lost connection.
// True for 0.
bool note_answer(int rc, const char* what, std::string* failure);

}  // namespace kestrune::test

#endif
