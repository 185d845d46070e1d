/*
 * Brackets one operation in a server transaction: begin() stores the id, and a nonzero id_ makes
 * the destructor abort.
 */
#include "private_txn.h"

#include "remote_handles.h"

namespace kestrune::remote {

PrivateTxn::~PrivateTxn() {
  if (id_ == 0) return;
  __txn_abort_msg msg{};
  msg.txn_id = id_;
  (void)call_status(conn_, msg);
}

int PrivateTxn::begin(int env_id, int parent_id) {
  __txn_begin_msg msg{};
  msg.env_id = env_id;
  msg.parent_txn_id = parent_id;
  msg.flags = 0;
  rpc::Reply<__txn_begin_reply> reply;
  int rc = call_status(conn_, msg, reply);
  if (rc == 0) id_ = reply->txn_id;
  return rc;
}

int PrivateTxn::commit() {
  __txn_commit_msg msg{};
  msg.txn_id = id_;
  msg.flags = 0;
  // Cleared before the call, so the destructor sends no abort even when the commit fails.
  id_ = 0;
  return call_status(conn_, msg);
}

}  // namespace kestrune::remote
