// The LMDB cursor a store cursor keeps from one step to the next, so that a
// step from where it stands is one LMDB move instead of a fresh search.
//
// Inside a transaction it lives on the transaction's snapshot, which never
// changes. Without a transaction it lives on a snapshot the cursor keeps
// (kept_snapshot.h) while nothing has been committed; a step after a commit
// takes a fresh snapshot and searches afresh from the cursor's position. An
// LMDB cursor holds pointers into the map, so it is positioned again after
// every map change (map_epoch).
#ifndef KESTRUNE_STORE_KEPT_CURSOR_H
#define KESTRUNE_STORE_KEPT_CURSOR_H

#include <lmdb.h>

#include <cstdint>

#include "env_core.h"
#include "kept_snapshot.h"
#include "map_gate.h"

namespace kestrune::detail {

class KeptCursor {
 public:
  KeptCursor() = default;
  ~KeptCursor() { release(); }
  KeptCursor(const KeptCursor&) = delete;
  KeptCursor& operator=(const KeptCursor&) = delete;

  // The snapshot the cursor keeps when it has no transaction.
  KeptSnapshot& snapshot() { return snap_; }

  // Binds the LMDB cursor to snap (the transaction's, serial 0, or the kept
  // one with its serial) and dbi, opening it or positioning it anew when
  // the snapshot, the database or the map epoch changed. The caller holds a
  // MapUse. 0, or LMDB's error mapped (the step then searches without it).
  int attach(MDB_txn* snap, uint64_t serial, MDB_dbi dbi) {
    return bound_to(snap, serial, dbi) ? 0 : bind(snap, serial, dbi);
  }
  // True while the LMDB cursor is bound to snap, serial and dbi in this map
  // epoch. The caller holds a MapUse.
  bool bound_to(MDB_txn* snap, uint64_t serial, MDB_dbi dbi) const {
    return mc_ != nullptr && bound_ == snap && bound_serial_ == serial && dbi_ == dbi && epoch_ == map_epoch();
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
  int bind(MDB_txn* snap, uint64_t serial, MDB_dbi dbi);

  KeptSnapshot snap_;
  MDB_cursor* mc_ = nullptr;
  MDB_txn* bound_ = nullptr;  // the snapshot mc_ was last bound to
  uint64_t bound_serial_ = 0;
  MDB_dbi dbi_ = 0;
  uint64_t epoch_ = 0;
};

}  // namespace kestrune::detail

#endif
