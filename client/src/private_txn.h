// A transaction the client begins on the server for one operation of its
// own, so that the operation can be taken back when its result turns out
// not to fit the caller's memory: the embedded library checks the fit
// before it acts, while a server's reply comes only after it acted.
#ifndef KESTRUNE_CLIENT_PRIVATE_TXN_H
#define KESTRUNE_CLIENT_PRIVATE_TXN_H

#include "kestrune/rpc_calls.h"

namespace kestrune::remote {

class PrivateTxn {
 public:
  explicit PrivateTxn(rpc::Connection& conn) : conn_(conn) {}
  // Aborts the transaction when it was begun and not committed. On a lost
  // connection the abort cannot be sent; the server ends what a dead
  // connection left behind by its timeout.
  ~PrivateTxn();
  PrivateTxn(const PrivateTxn&) = delete;
  PrivateTxn& operator=(const PrivateTxn&) = delete;

  // Begins it in the environment env_id, nested in the transaction
  // parent_id (0: a top-level one). Answers 0 or the server's or the
  // connection's code, with nothing begun.
  int begin(int env_id, int parent_id);
  // The server's id, once begun.
  int id() const { return id_; }
  // Commits: the operation's effect stays (a nested transaction hands it to
  // its parent). Answers the commit's status; the transaction is over
  // whatever it answers.
  int commit();

 private:
  rpc::Connection& conn_;
  int id_ = 0;
};

}  // namespace kestrune::remote

#endif
