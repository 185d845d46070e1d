// The binding's view of the library's handles: which are still live, which
// hang off which, and the lock that keeps them single-threaded.
//
// The library frees handles on its own (an environment's close frees its
// databases and their cursors, a database's close its cursors, a commit or
// abort the nested transactions), while Python objects that name them may
// live on. So every handle here keeps the pointer it wraps and nulls it the
// moment the library frees the handle; a later use of the Python object
// then raises instead of reaching freed memory.
//
// Children keep their parent alive (a database its environment, a cursor
// its database, a transaction its environment and its parent transaction);
// parents know their live children by plain pointers, which a child takes
// out of its parent's list as it goes. Nothing is freed while a child can
// still reach it.
//
// The library's handles are single-threaded, and the binding lets other
// Python threads run while a call waits on the disk or the network. Every
// call on an environment or on anything made from it therefore holds the
// Session's mutex, and the pointers and lists below are read and changed
// only under it.
#ifndef KESTRUNE_PYTHON_HANDLES_H
#define KESTRUNE_PYTHON_HANDLES_H

#include <kestrune/store.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kestrune::python {

struct Session {
  std::mutex mutex;
};

class DbHandle;
class TxnHandle;
class CursorHandle;

class EnvHandle {
 public:
  EnvHandle(Environment* env, bool remote);
  ~EnvHandle();  // closes the environment if still open
  EnvHandle(const EnvHandle&) = delete;
  EnvHandle& operator=(const EnvHandle&) = delete;

  // Under the mutex, before the library closes or removes the environment:
  // aborts its live transactions (the library would leave them dead, to be
  // freed by a later commit or abort on a handle whose environment is gone)
  // and forgets every database, cursor and transaction, which the library
  // frees with it. Nulls env.
  void release();

  const std::shared_ptr<Session> session;
  const bool remote;
  Environment* env;
  std::vector<DbHandle*> dbs;
  std::vector<TxnHandle*> txns;  // top-level ones; nested ones hang off those
};

class DbHandle {
 public:
  DbHandle(std::shared_ptr<EnvHandle> env, Database* db);
  ~DbHandle();  // closes the database if still open
  DbHandle(const DbHandle&) = delete;
  DbHandle& operator=(const DbHandle&) = delete;

  // Under the mutex, once the library has freed the database: forgets it
  // and its cursors.
  void forget();

  const std::shared_ptr<EnvHandle> env;
  Database* db;
  // Keys are record numbers (recno and queue); set when the database opens.
  bool numbered = false;
  int type = KDB_UNKNOWN;
  std::vector<CursorHandle*> cursors;
};

class TxnHandle {
 public:
  // parent null: a top-level transaction of env.
  TxnHandle(std::shared_ptr<EnvHandle> env, std::shared_ptr<TxnHandle> parent, Transaction* txn);
  ~TxnHandle();  // aborts the transaction if still live
  TxnHandle(const TxnHandle&) = delete;
  TxnHandle& operator=(const TxnHandle&) = delete;

  // Under the mutex, once the library has freed the transaction (commit,
  // abort, or its parent's end): forgets it and its nested ones.
  void forget();

  const std::shared_ptr<EnvHandle> env;
  const std::shared_ptr<TxnHandle> parent;
  Transaction* txn;
  std::vector<TxnHandle*> children;
};

class CursorHandle {
 public:
  // listed: the cursors a join cursor reads through, kept open while it lives.
  CursorHandle(std::shared_ptr<DbHandle> db, Cursor* cursor, std::vector<std::shared_ptr<CursorHandle>> listed = {});
  ~CursorHandle();  // closes the cursor if still open
  CursorHandle(const CursorHandle&) = delete;
  CursorHandle& operator=(const CursorHandle&) = delete;

  const std::shared_ptr<DbHandle> db;
  const std::vector<std::shared_ptr<CursorHandle>> listed;
  const bool join;
  Cursor* cursor;
};

}  // namespace kestrune::python

#endif  // KESTRUNE_PYTHON_HANDLES_H
