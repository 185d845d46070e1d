// Keeping an LMDB cursor, and without a transaction its snapshot, between
// the steps of a store cursor.
#include "kept_cursor.h"

#include "map_gate.h"

namespace kestrune::detail {

void KeptCursor::drop_snapshot() noexcept {
  if (snap_ == nullptr) return;
  core_->release_kept_reader(snap_);
  snap_ = nullptr;
  // The transaction may come back renewed under the same pointer: the
  // cursor must be bound again whatever the next snapshot is.
  bound_ = nullptr;
  positioned = false;
}

int KeptCursor::take_snapshot(const CorePtr& core) {
  if (core_ != core) {
    release();
    core_ = core;
  }
  return core->acquire_kept_reader(&snap_);
}

int KeptCursor::bind(const CorePtr& core, MDB_txn* snap, MDB_dbi dbi) {
  if (core_ != core) {
    release();
    core_ = core;
  }
  const uint64_t epoch = map_epoch();
  positioned = false;
  answered = false;
  int rc;
  if (mc_ != nullptr && dbi_ == dbi) {
    rc = mdb_cursor_renew(snap, mc_);
  } else {
    if (mc_ != nullptr) mdb_cursor_close(mc_);
    mc_ = nullptr;
    rc = mdb_cursor_open(snap, dbi, &mc_);
  }
  if (rc != 0) {
    if (mc_ != nullptr) mdb_cursor_close(mc_);
    mc_ = nullptr;
    bound_ = nullptr;
    return map_mdb_error(rc);
  }
  bound_ = snap;
  dbi_ = dbi;
  epoch_ = epoch;
  return 0;
}

void KeptCursor::release() noexcept {
  // A cursor of a read-only transaction is only freed: closing it never
  // touches its transaction, which may have ended long since.
  if (mc_ != nullptr) mdb_cursor_close(mc_);
  mc_ = nullptr;
  bound_ = nullptr;
  positioned = false;
  drop_snapshot();
  core_.reset();
}

}  // namespace kestrune::detail
