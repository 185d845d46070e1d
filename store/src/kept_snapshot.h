// A snapshot of the latest committed state that a handle keeps from one
// call to the next, so that reads without a transaction skip beginning one
// while nothing has been committed.
//
// It stands for the latest committed state only while LMDB's id of the
// latest commit, which every process's commits advance, is still its own:
// each use checks that (fresh), and a stale snapshot is taken again. So
// that a kept snapshot never holds back the reuse of pages for long, every
// commit of a thread gives back the snapshots its handles keep on that home
// (they are stale from then on); a handle of another thread gives back its
// own at its next call. A home's handles keep at most kMaxKeptReaders of
// them; past that a read takes a snapshot for the call, as before.
#ifndef KESTRUNE_STORE_KEPT_SNAPSHOT_H
#define KESTRUNE_STORE_KEPT_SNAPSHOT_H

#include <lmdb.h>

#include <cstdint>
#include <thread>

#include "env_core.h"

namespace kestrune::detail {

class KeptSnapshot {
 public:
  KeptSnapshot() = default;
  ~KeptSnapshot() { drop(); }
  KeptSnapshot(const KeptSnapshot&) = delete;
  KeptSnapshot& operator=(const KeptSnapshot&) = delete;

  // The kept snapshot while it holds the latest commit of core's home and
  // no commit group is open there; else null. The caller holds a MapUse.
  MDB_txn* fresh(const EnvCore* core) const noexcept {
    return txn_ != nullptr && core_.get() == core && core->group_txn == nullptr &&
                   mdb_txn_id(txn_) == core->latest_txnid()
               ? txn_
               : nullptr;
  }
  // Gives back the snapshot kept so far and takes one of the latest
  // committed state to keep. 0; EAGAIN when the home's handles keep as many
  // as they may (none is kept then); or acquire_reader's error. Outside
  // every MapUse.
  int take(const CorePtr& core);
  // Gives the kept snapshot back, if any.
  void drop() noexcept;
  MDB_txn* txn() const { return txn_; }
  // Advanced by every take: a snapshot taken again may come in the same
  // LMDB transaction, renewed.
  uint64_t serial() const { return serial_; }

 private:
  friend void drop_kept_snapshots_of_thread(EnvCore* core) noexcept;

  CorePtr core_;
  MDB_txn* txn_ = nullptr;
  uint64_t serial_ = 0;
  std::thread::id owner_;
};

// After a commit by the calling thread to core's home: gives back the
// snapshots that handles of this thread keep there.
void drop_kept_snapshots_of_thread(EnvCore* core) noexcept;

}  // namespace kestrune::detail

#endif
