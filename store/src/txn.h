// Transactions: a read snapshot of the committed state plus a private write
// set (the overlay) that reads see through. Writes take a conflict key in
// the environment core at once; a key that another live transaction holds,
// or that a commit after this transaction's begin wrote, answers
// KDB_LOCK_DEADLOCK without waiting. Commit applies the overlay in one short
// LMDB write transaction.
#ifndef KESTRUNE_STORE_TXN_H
#define KESTRUNE_STORE_TXN_H

#include <memory>

#include "environment.h"
#include "keys.h"

namespace kestrune::detail {

// An overlay key: for the plain space v is empty; for the duplicate space
// the pair (k, v) is the entry's identity. Ordered as LMDB orders them.
struct OvKey {
  Bytes k;
  Bytes v;
};
struct OvKeyLess {
  bool operator()(const OvKey& a, const OvKey& b) const {
    int c = a.k.compare(b.k);
    if (c != 0) return c < 0;
    return a.v.compare(b.v) < 0;
  }
};
struct OvOp {
  bool present = false;
  Bytes value;  // plain space only
};
using OvMap = std::map<OvKey, OvOp, OvKeyLess, StoreAlloc<std::pair<const OvKey, OvOp>>>;

struct Overlay {
  OvMap main;
  OvMap dups;
  bool empty() const { return main.empty() && dups.empty(); }
};

class TxnImpl;

// Links within a family. A nested state owns a reference to its parent, so
// `parent` and `root` always point at live memory. The parent's `child`
// link is not a reference: every ending path (commit, abort, the parent's
// ending, the environment's close) clears it before the child's handle can
// go, and a state being freed clears it too, so no parent ever points at a
// freed child.
struct TxnState {
  TxnState() = default;
  TxnState(const TxnState&) = delete;
  TxnState& operator=(const TxnState&) = delete;
  ~TxnState();

  EnvImpl* env = nullptr;  // null once the environment has closed
  CorePtr core;
  TxnState* root = this;  // the top-level transaction of the family
  std::shared_ptr<TxnState> parent;
  TxnState* child = nullptr;  // the nested transaction, if any; not owned
  TxnImpl* handle = nullptr;
  uint64_t family = 0;
  uint64_t begin_seq = 0;
  MDB_txn* snap = nullptr;  // the root's snapshot, shared by the family
  Overlay ov;
  Vec<Bytes> locks;  // root only: conflict keys held
  Vec<Respread> respreads;  // rewrites in this view's overlay, oldest first
  bool ended = false;
  bool dead = false;
  bool nosync = false;
  bool single = false;  // a single-operation transaction

  // Usable for reads and writes: not ended, not dead.
  bool live() const { return !ended && !dead; }
};
using TxnRef = std::shared_ptr<TxnState>;

class TxnImpl final : public Transaction, public Allocated {
 public:
  explicit TxnImpl(TxnRef st) : st_(std::move(st)) {}
  int commit(uint32_t flags) override;
  int abort() override;
  const TxnRef& state() const { return st_; }
  // Frees the handle; the state lives on while cursors hold it.
  void destroy() noexcept { delete this; }

 private:
  ~TxnImpl() override = default;
  TxnRef st_;
};

// The state behind a handle from the caller, or EINVAL (via *rc) when the
// handle is not one of ours, belongs to another environment or cannot be
// used. Null txn gives a null state and 0.
int txn_state_of(Transaction* txn, EnvImpl* env, TxnState** out);

// A single-operation transaction for a call made without one.
int begin_single(EnvImpl* env, TxnRef* out);
// Commits or aborts a transaction state (no handle involved).
int commit_state(TxnState* st, uint32_t flags);
void abort_state(TxnState* st) noexcept;

// Takes the conflict key for a write of st. 0 or KDB_LOCK_DEADLOCK.
int take_lock(TxnState* st, const Bytes& lock_key);

}  // namespace kestrune::detail

#endif
