// Reading the database as a transaction sees it: an LMDB snapshot with the
// transaction's overlay on top. Entries are (k, v) pairs of one space: in
// the plain space k is unique and v its value; in the duplicate space the
// pair itself is the identity. Every search is bounded to [lo, hi), one
// table's key prefix.
#ifndef KESTRUNE_STORE_VIEW_H
#define KESTRUNE_STORE_VIEW_H

#include <optional>

#include "map_gate.h"
#include "txn.h"

namespace kestrune::detail {

enum class Dir { kGE, kGT, kLE, kLT };

struct Entry {
  Bytes k;
  Bytes v;
};

class KeptCursor;
class KeptSnapshot;

struct View {
  EnvCore* core = nullptr;
  MDB_txn* snap = nullptr;
  const Overlay* ov = nullptr;  // may be null: the committed state only
  // A store cursor's LMDB cursor on snap, which seeks move from where it
  // stands; null: each seek opens one of its own.
  KeptCursor* kept = nullptr;
};

// Compares two entries by identity in the space (dup: the pair, else k).
int entry_cmp(bool dup, const Entry& a, const Entry& b);

// The value of key k in the plain space. 0, KDB_NOTFOUND or an error.
int view_get(const View& view, const Bytes& k, Bytes* value);
// The same without a copy: *value points into the overlay or the snapshot,
// and is good while both stand unchanged.
int view_get_ref(const View& view, std::string_view k, std::string_view* value);

// The nearest entry to target in direction dir, within [lo, hi).
// 0, KDB_NOTFOUND or an error. out may be target itself; its buffers are
// reused.
int view_seek(const View& view, bool dup, const Entry& target, Dir dir, const Bytes& lo, const Bytes& hi,
              Entry* out);

// A read view for st, or for the latest committed state when st is null;
// the guard releases the snapshot it had to take. While open it holds a
// MapUse: reads through the view point into the map.
class ViewGuard {
 public:
  ViewGuard() = default;
  ~ViewGuard();
  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;
  int open(EnvCore* core, TxnState* st);
  // open without a transaction that reads through keep's snapshot, taken
  // again when a commit made it stale.
  int open_kept(const CorePtr& core, KeptSnapshot* keep);
  // open for a step of a store cursor in st (null: none) whose entries live
  // in dbi, with its kept LMDB cursor (and, without a transaction, its kept
  // snapshot; see kept_cursor.h) in the view.
  int open_step(const CorePtr& core, TxnState* st, KeptCursor* kept, MDB_dbi dbi);
  const View& view() const { return view_; }

 private:
  View view_;
  bool own_ = false;
  std::optional<MapUse> use_;
};

}  // namespace kestrune::detail

#endif
