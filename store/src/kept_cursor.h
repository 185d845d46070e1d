// The LMDB cursor a store cursor keeps from one step to the next, so that a
// step from where it stands is one LMDB move instead of a fresh search.
//
// Inside a transaction it lives on the transaction's snapshot, which never
// changes. Without a transaction it lives on a snapshot of its own, kept
// only while nothing has been committed to the home since it was taken:
// LMDB's id of the latest commit, which every process's commits advance,
// says so at each step, and a step after a commit takes a fresh snapshot
// and searches afresh from the cursor's position. An LMDB cursor holds
// pointers into the map, so it is positioned again after every map change
// (map_epoch).
#ifndef KESTRUNE_STORE_KEPT_CURSOR_H
#define KESTRUNE_STORE_KEPT_CURSOR_H

#include <lmdb.h>

#include <cstdint>

#include "env_core.h"
#include "map_gate.h"

namespace kestrune::detail {

class KeptCursor {
 public:
  KeptCursor() = default;
  ~KeptCursor() { release(); }
  KeptCursor(const KeptCursor&) = delete;
  KeptCursor& operator=(const KeptCursor&) = delete;

  // Without a transaction: true while the kept snapshot holds the latest
  // commit of the home. The caller holds a MapUse.
  bool fresh() const noexcept {
    return snap_ != nullptr && core_ != nullptr && mdb_txn_id(snap_) == core_->latest_txnid();
  }
  // Gives back the kept snapshot (not the LMDB cursor).
  void drop_snapshot() noexcept;
  // Takes a snapshot of the latest committed state to keep, after
  // drop_snapshot. 0; EAGAIN when cursors keep as many snapshots as they may
  // (the step then takes one of its own); or acquire_reader's error. Outside
  // every MapUse.
  int take_snapshot(const CorePtr& core);
  MDB_txn* snapshot() const { return snap_; }

  // Binds the LMDB cursor to snap (the transaction's or the kept one) and
  // dbi, opening it or positioning it anew when the snapshot, the database
  // or the map epoch changed. The caller holds a MapUse. 0, or LMDB's
  // error mapped (the step then searches without it).
  int attach(const CorePtr& core, MDB_txn* snap, MDB_dbi dbi) {
    return bound_to(core, snap, dbi) ? 0 : bind(core, snap, dbi);
  }
  // True while the LMDB cursor is bound to snap and dbi in this map epoch.
  // The caller holds a MapUse.
  bool bound_to(const CorePtr& core, MDB_txn* snap, MDB_dbi dbi) const {
    return mc_ != nullptr && bound_ == snap && dbi_ == dbi && epoch_ == map_epoch() && core_ == core;
  }
  // Closes the LMDB cursor and gives back the kept snapshot.
  void release() noexcept;

  // Used by the seeks of view.cc.
  MDB_cursor* cursor() const { return mc_; }
  MDB_dbi dbi() const { return dbi_; }
  // True while the LMDB cursor stands on the entry its last move found.
  bool positioned = false;
  // True when the last seek through the view answered that very entry.
  bool answered = false;

 private:
  int bind(const CorePtr& core, MDB_txn* snap, MDB_dbi dbi);

  CorePtr core_;
  MDB_txn* snap_ = nullptr;   // the kept snapshot (no transaction)
  MDB_cursor* mc_ = nullptr;
  MDB_txn* bound_ = nullptr;  // the snapshot mc_ was last bound to
  MDB_dbi dbi_ = 0;
  uint64_t epoch_ = 0;
};

}  // namespace kestrune::detail

#endif
