// Keeping an LMDB cursor between the steps of a store cursor.
#include "kept_cursor.h"

namespace kestrune::detail {

int KeptCursor::bind(MDB_txn* snap, uint64_t serial, MDB_dbi dbi) {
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
  bound_serial_ = serial;
  dbi_ = dbi;
  epoch_ = map_epoch();
  return 0;
}

void KeptCursor::release() noexcept {
  // A cursor of a read-only transaction is only freed: closing it never
  // touches its transaction, which may have ended long since.
  if (mc_ != nullptr) mdb_cursor_close(mc_);
  mc_ = nullptr;
  bound_ = nullptr;
  positioned = false;
  snap_.drop();
}

}  // namespace kestrune::detail
