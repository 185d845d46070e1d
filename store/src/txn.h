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
#include "write_budget.h"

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

// Not copyable: a copy must be charged first (see begin_txn).
struct Overlay {
  OvMap main;
  OvMap dups;
  WriteCharge charge;  // what main and dups hold, by write_cost
  bool empty() const { return main.empty() && dups.empty(); }
};

// Overlay entries kept from ended transactions of one environment handle,
// with the room their key and value had, so that a write of a later
// transaction allocates neither: at most kPooledEntries, none holding more
// than kPooledValueBytes of room.
struct OverlayPool {
  static constexpr size_t kPooledEntries = 256;
  static constexpr size_t kPooledValueBytes = 4096;
  Vec<OvMap::node_type> entries;
};
// Moves what it may of ov's entries into env's pool (env may be null), then
// empties ov and gives back its charge. Never allocates.
void recycle_overlay(EnvImpl* env, Overlay* ov) noexcept;
// An entry of env's pool for key (moved from), or a new one. Throws
// std::bad_alloc.
OvMap::node_type pooled_entry(EnvImpl* env, OvKey&& key);
// Room for a value: the value of an entry in env's pool, emptied (the entry
// stays), or an empty one.
Bytes pooled_value(EnvImpl* env) noexcept;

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
  bool snap_is_group = false;  // snap is the home's open commit group (single operations)
  // Root only: what the overlays of the family's states hold together.
  // Declared before ov, which is charged to it and released before it goes.
  uint64_t family_write_bytes = 0;
  Overlay ov;
  // Root only: the entries of EnvCore::keys that it holds.
  Vec<std::pair<const Bytes, KeyState>*> locks;
  // Root only: those it took over from a captured commit, with that
  // commit's holder, given back should it end without being captured.
  Vec<std::pair<std::pair<const Bytes, KeyState>*, uint64_t>> taken_over;
  Vec<Respread> respreads;  // rewrites in this view's overlay, oldest first
  bool ended = false;
  bool dead = false;
  bool nosync = false;
  bool single = false;  // a single-operation transaction
  bool write_refusal_reported = false;  // root only
  // Inside an operation (WriteOperation): whether it has charged a write
  // yet; only its first write may be refused.
  bool in_operation = false;
  bool operation_charged = false;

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
// The same for an operation that only writes: it takes no snapshot, and its
// snap stays null.
int begin_blind_single(EnvImpl* env, TxnRef* out);
// Commits or aborts a transaction state (no handle involved).
int commit_state(TxnState* st, uint32_t flags);
// Applies the plain and duplicate writes of ov to the LMDB write transaction
// w of core, skipping tables removed since. 0 or an error code (kMapFull when
// the map is full), after which w can only be aborted. The caller holds a
// MapUse or is the only thread using the store.
int apply_writes(MDB_txn* w, EnvCore* core, const OvMap& main, const OvMap& dups);
// Commits the LMDB write transaction w of core's home, flushed unless
// nosync: 0, kMapFull (nothing written), or the failure. w is ended either
// way.
int commit_lmdb_write(EnvCore* core, MDB_txn* w, bool nosync);
// Runs attempt (an LMDB write of core's home answering 0, kMapFull or a
// failure) until it fits: after kMapFull the map grows and attempt runs
// again, until the map may grow no further. Each growth doubles the map, so
// this ends; a write of another thread that keeps the map from changing
// (EAGAIN) lets it be tried a bounded number of times more. attempt's last
// answer (kMapFull when the map could not grow).
template <class Attempt>
int with_map_growth(EnvCore* core, Attempt attempt) {
  int rc = attempt();
  for (int busy = 0; rc == kMapFull && busy < 64;) {
    const int grown = core->grow_map();
    if (grown == EAGAIN) {
      ++busy;
    } else if (grown != 0) {
      break;
    }
    rc = attempt();
  }
  return rc;
}
// Whether a write to full key k belongs to a database removed since it was
// made (its writes went with it, and are not applied).
bool written_off(const EnvCore* core, std::string_view k);
// One write of a commit to LMDB database dbi of w: in the plain space (dup
// false) k set to v or deleted, in the duplicate space the pair (k, v) added
// or removed. A pair already there, or a delete of what is missing, is no
// error. 0, kMapFull, or the failure, after which w can only be aborted.
int apply_op(MDB_txn* w, MDB_dbi dbi, bool dup, bool present, std::string_view k, std::string_view v);
void abort_state(TxnState* st) noexcept;

// Takes the conflict key of a write of st to key k of a space ('m' plain,
// 'd' duplicates, 'r' a renumbering table's whole range). 0 or
// KDB_LOCK_DEADLOCK.
int take_lock(TxnState* st, char space, std::string_view k);

// What an overlay entry of these sizes holds.
inline uint64_t write_cost(size_t key_bytes, size_t value_bytes) {
  return uint64_t{key_bytes} + value_bytes + kOverlayEntryOverhead;
}
// Charges n more bytes to st's overlay before a write makes it grow. 0, or
// ENOMEM when the family's limit or the process budget would be passed (the
// first refusal of a family is reported on its environment's error stream);
// nothing is charged then. Inside a WriteOperation only the operation's
// first charge can be refused: an operation that writes several entries
// (an item and its record, a renumbering) must not stop half done, so a
// family may pass its limit by what one operation writes, and is refused at
// its next operation.
int charge_write(TxnState* st, uint64_t n);
// Gives back n bytes of st's charge (an entry that shrank, or a write that
// was charged and then refused for another reason).
void uncharge_write(TxnState* st, uint64_t n) noexcept;

// Marks one operation on st (a put, a delete) for charge_write.
class WriteOperation {
 public:
  explicit WriteOperation(TxnState* st) : st_(st), outer_(st->in_operation) {
    if (!outer_) {
      st_->in_operation = true;
      st_->operation_charged = false;
    }
  }
  WriteOperation(const WriteOperation&) = delete;
  WriteOperation& operator=(const WriteOperation&) = delete;
  ~WriteOperation() {
    if (!outer_) st_->in_operation = false;
  }

 private:
  TxnState* st_;
  bool outer_;
};

}  // namespace kestrune::detail

#endif
