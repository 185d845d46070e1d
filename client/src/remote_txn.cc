// Transactions over the network.
#include "remote_handles.h"

namespace kestrune::remote {

RemoteTransaction::RemoteTransaction(RemoteEnvironment* env, RemoteTransaction* parent, int id)
    : conn_(env->shared_conn()), env_(env), parent_(parent), id_(id), replica_set_(env->replica_set()) {}

bool RemoteTransaction::attach_to_parent() { return parent_ == nullptr || insert_nothrow(&parent_->children_, this); }

void RemoteTransaction::end() {
  // The server ends the nested transactions with their parent; so do we.
  std::set<RemoteTransaction*> children;
  // Emptying children_ first and clearing each child's parent_ keeps the nested end() from erasing
  // from the set being walked.
  children.swap(children_);
  for (RemoteTransaction* child : children) {
    child->parent_ = nullptr;
    child->end();
  }
  if (parent_ != nullptr) parent_->children_.erase(this);
  if (env_ != nullptr) env_->forget(this);
  delete this;
}

int RemoteTransaction::commit(uint32_t flags) {
  __txn_commit_msg msg{};
  msg.txn_id = id_;
  msg.flags = flags;
  const bool lost_before = conn_->lost();
  // A nested transaction's commit only hands its writes to its parent: a
  // lost connection leaves nothing of them anywhere.
  int rc = call_status(*conn_, msg);
  if (parent_ == nullptr) rc = commit_outcome(rc, lost_before, replica_set_);
  end();
  return rc;
}

int RemoteTransaction::abort() {
  __txn_abort_msg msg{};
  msg.txn_id = id_;
  int rc = call_status(*conn_, msg);
  end();
  return rc;
}

}  // namespace kestrune::remote
