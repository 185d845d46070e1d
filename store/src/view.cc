// Merged reads over an LMDB snapshot and an overlay.
#include "view.h"

#include "kept_cursor.h"
#include "kept_snapshot.h"

namespace kestrune::detail {
namespace {

// The range is half-open: with lo "a" and hi "b", the keys "a" and "az" pass and "b" does not.
bool in_bounds(const Bytes& k, const Bytes& lo, const Bytes& hi) { return k.compare(lo) >= 0 && k.compare(hi) < 0; }

// LMDB cursor closed on every path.
struct MdbCursor {
  MDB_cursor* c = nullptr;
  ~MdbCursor() {
    if (c != nullptr) mdb_cursor_close(c);
  }
};

// From the kept cursor when it stands on the target already: one move.
// Otherwise a search, in the kept cursor or in one opened for it.
int lmdb_seek(const View& view, MDB_dbi dbi, bool dup, const Entry& t, Dir dir, Entry* out) {
  // The kept cursor serves only while it is open and on this very database; otherwise the search
  // opens a cursor that own closes on return.
  KeptCursor* kept = view.kept != nullptr && view.kept->cursor() != nullptr && view.kept->dbi() == dbi ? view.kept
                                                                                                      : nullptr;
  MdbCursor own;
  MDB_cursor* c = nullptr;
  int rc;
  MDB_val k, d;
  bool at_target = false;
  if (kept != nullptr) {
    c = kept->cursor();
    if (kept->positioned) {
      // Cleared before the cursor is moved and set again only once an entry has been copied out,
      // so after an error or a miss the next call searches afresh instead of trusting the
      // position.
      kept->positioned = false;
      rc = mdb_cursor_get(c, &k, &d, MDB_GET_CURRENT);
      // The cursor may stand elsewhere than the target, for instance when the last answer came
      // from the overlay, so its entry is compared before a single move is relied on.
      at_target = rc == 0 && sview(k) == view_of(t.k) && (!dup || sview(d) == view_of(t.v));
    }
  } else {
    rc = mdb_cursor_open(view.snap, dbi, &own.c);
    if (rc != 0) return map_mdb_error(rc);
    c = own.c;
  }
  bool found;
  if (at_target) {
    found = true;
    // For kGE and kLE the target itself is the answer, and k and d already hold it.
    if (dir == Dir::kGT || dir == Dir::kLT) {
      rc = mdb_cursor_get(c, &k, &d, dir == Dir::kGT ? MDB_NEXT : MDB_PREV);
      if (rc != 0 && rc != MDB_NOTFOUND) return map_mdb_error(rc);
      found = rc == 0;
    }
  } else {
    k = mval(view_of(t.k));
    d = mval(view_of(t.v));
    // First the entry at or after the target.
    if (dup && !t.v.empty()) {
      // LMDB refuses an empty item here; (k, "") is where SET_RANGE lands.
      rc = mdb_cursor_get(c, &k, &d, MDB_GET_BOTH_RANGE);
      // MDB_GET_BOTH_RANGE looks only among the items of key t.k, so a miss still leaves later
      // keys to try. With (a,1), (a,2), (b,1) and target (a,3), MDB_SET_RANGE lands on (a,1);
      // every item of that key sorts before the target, so MDB_NEXT_NODUP goes on to (b,1).
      if (rc == MDB_NOTFOUND) {
        k = mval(view_of(t.k));
        rc = mdb_cursor_get(c, &k, &d, MDB_SET_RANGE);
        if (rc == 0 && sview(k) == view_of(t.k)) rc = mdb_cursor_get(c, &k, &d, MDB_NEXT_NODUP);
      }
    } else {
      rc = mdb_cursor_get(c, &k, &d, MDB_SET_RANGE);
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return map_mdb_error(rc);
    found = rc == 0;
    auto equal = [&] { return sview(k) == view_of(t.k) && (!dup || sview(d) == view_of(t.v)); };
    switch (dir) {
      case Dir::kGE: break;
      case Dir::kGT:
        if (found && equal()) {
          rc = mdb_cursor_get(c, &k, &d, MDB_NEXT);
          if (rc != 0 && rc != MDB_NOTFOUND) return map_mdb_error(rc);
          found = rc == 0;
        }
        break;
      case Dir::kLE:
        if (found && equal()) break;
        [[fallthrough]];
      case Dir::kLT:
        // The cursor stands at or after the target here, so the entry before it is the nearest one
        // below. With keys 10, 20, 30, a kLE search for 25 lands on 30 and steps back to 20; for
        // 35 nothing was found, and the last entry, 30, is the answer.
        rc = mdb_cursor_get(c, &k, &d, found ? MDB_PREV : MDB_LAST);
        if (rc != 0 && rc != MDB_NOTFOUND) return map_mdb_error(rc);
        found = rc == 0;
        break;
    }
  }
  if (!found) return KDB_NOTFOUND;
  out->k.assign(static_cast<const char*>(k.mv_data), k.mv_size);
  out->v.assign(static_cast<const char*>(d.mv_data), d.mv_size);
  if (kept != nullptr) kept->positioned = true;
  return 0;
}

// The overlay entry nearest to t in direction dir, or end().
OvMap::const_iterator ov_seek(const OvMap& map, bool dup, const Entry& t, Dir dir) {
  // In the plain space t.v may carry a value, which is no part of the identity; left in the key it
  // would sort after the stored entry, whose v is empty.
  OvKey key{t.k, dup ? t.v : Bytes()};
  switch (dir) {
    case Dir::kGE: return map.lower_bound(key);
    case Dir::kGT: return map.upper_bound(key);
    case Dir::kLE: {
      // upper_bound gives the first entry after key, so its predecessor is at or before key; at
      // begin() there is no predecessor.
      auto it = map.upper_bound(key);
      return it == map.begin() ? map.end() : std::prev(it);
    }
    case Dir::kLT: {
      auto it = map.lower_bound(key);
      return it == map.begin() ? map.end() : std::prev(it);
    }
  }
  return map.end();
}

}  // namespace

int entry_cmp(bool dup, const Entry& a, const Entry& b) {
  int c = a.k.compare(b.k);
  if (c != 0 || !dup) return c;
  return a.v.compare(b.v);
}

int view_get_ref(const View& view, std::string_view k, std::string_view* value) {
  if (view.ov != nullptr && !view.ov->main.empty()) {
    auto it = view.ov->main.find(OvKey{to_bytes(k), Bytes()});
    if (it != view.ov->main.end()) {
      // A deletion in the overlay settles the lookup, though the snapshot may still hold the key.
      if (!it->second.present) return KDB_NOTFOUND;
      *value = view_of(it->second.value);
      return 0;
    }
  }
  MDB_val key = mval(k), d;
  int rc = mdb_get(view.snap, view.core->main_dbi, &key, &d);
  if (rc != 0) return map_mdb_error(rc);
  *value = sview(d);
  return 0;
}

// On failure *value keeps what it held.
int view_get(const View& view, const Bytes& k, Bytes* value) {
  std::string_view found;
  int rc = view_get_ref(view, view_of(k), &found);
  if (rc == 0) value->assign(found.data(), found.size());
  return rc;
}

// Each round takes the nearest candidate of LMDB and of the overlay from the same start and
// answers with the closer one. With committed keys a, b, c and b deleted in the overlay, kGT from
// a finds b on both sides; the deletion moves the start to b, and the next round answers c.
int view_seek(const View& view, bool dup, const Entry& target, Dir dir, const Bytes& lo, const Bytes& hi,
              Entry* out) {
  MDB_dbi dbi = dup ? view.core->dup_dbi : view.core->main_dbi;
  const OvMap* map = view.ov == nullptr || (dup ? view.ov->dups : view.ov->main).empty()
                         ? nullptr
                         : (dup ? &view.ov->dups : &view.ov->main);
  bool forward = dir == Dir::kGE || dir == Dir::kGT;
  // The LMDB candidate goes straight into out, so target must not be out.
  Entry past;
  const Entry* cur = &target;
  if (out == &target) {
    past = target;
    cur = &past;
  }
  Dir d = dir;
  KeptCursor* kept = view.kept != nullptr && view.kept->cursor() != nullptr && view.kept->dbi() == dbi ? view.kept
                                                                                                      : nullptr;
  // Set again only where the answer is LMDB's own entry, so it stays false when the overlay
  // answers or nothing is found.
  if (kept != nullptr) kept->answered = false;
  for (;;) {
    int rc = lmdb_seek(view, dbi, dup, *cur, d, out);
    if (rc != 0 && rc != KDB_NOTFOUND) return rc;
    // A candidate outside the bounds counts as none, but its bytes are already in out, so out may
    // have changed even when the answer is KDB_NOTFOUND.
    bool have_l = rc == 0 && in_bounds(out->k, lo, hi);
    OvMap::const_iterator o = map == nullptr ? OvMap::const_iterator() : ov_seek(*map, dup, *cur, d);
    bool have_o = map != nullptr && o != map->end() && in_bounds(o->first.k, lo, hi);
    if (!have_o) {
      if (!have_l) return KDB_NOTFOUND;
      if (kept != nullptr) kept->answered = true;
      return 0;
    }
    int c = 0;
    if (have_l) {
      c = o->first.k.compare(out->k);
      if (c == 0 && dup) c = o->first.v.compare(out->v);
    }
    // On a tie the overlay wins, since its write replaces the committed entry. For overlay "b" and
    // LMDB "c", c is negative: going forward the overlay entry is nearer, going backward LMDB's
    // is.
    bool overlay_first = !have_l || (forward ? c <= 0 : c >= 0);
    if (!overlay_first) {
      if (kept != nullptr) kept->answered = true;
      return 0;
    }
    if (o->second.present) {
      out->k = o->first.k;
      out->v = dup ? o->first.v : o->second.value;
      return 0;
    }
    // A deletion in the overlay hides the entry; step past it.
    past.k = o->first.k;
    if (dup) {
      past.v = o->first.v;
    } else {
      past.v.clear();
    }
    cur = &past;
    // The direction must be strict from here on: kGE or kLE would find the same deletion again and
    // never end.
    d = forward ? Dir::kGT : Dir::kLT;
  }
}

ViewGuard::~ViewGuard() {
  // A snapshot borrowed from a transaction or a KeptSnapshot is not released here. use_ is
  // destroyed only after this body, so the MapUse still covers the release.
  if (own_ && view_.snap != nullptr) view_.core->release_reader(view_.snap);
}

int ViewGuard::open(EnvCore* core, TxnState* st) {
  view_.core = core;
  if (st != nullptr) {
    // The whole family reads the root's snapshot, but only st's own overlay is laid over it.
    view_.snap = st->root->snap;
    view_.ov = &st->ov;
    use_.emplace();
    return 0;
  }
  // Taken before the use: taking a snapshot may need to change the map.
  int rc = core->acquire_reader(&view_.snap);
  if (rc != 0) return rc;
  own_ = true;
  use_.emplace();
  return 0;
}

int ViewGuard::open_kept(const CorePtr& core, KeptSnapshot* keep) {
  view_.core = core.get();
  // The use is held before the kept snapshot is asked for, and stays held when that snapshot can
  // be read as it is.
  use_.emplace();
  view_.snap = keep->fresh(core.get());
  if (view_.snap != nullptr) return 0;
  // Taken outside the use: taking a snapshot may need to change the map.
  use_.reset();
  int rc = keep->take(core);
  // EAGAIN falls back to a snapshot owned by this guard alone, which sets own_; open_step tells
  // the two cases apart by that flag.
  if (rc == EAGAIN) return open(core.get(), nullptr);
  if (rc != 0) return rc;
  use_.emplace();
  view_.snap = keep->txn();
  return 0;
}

int ViewGuard::open_step(const CorePtr& core, TxnState* st, KeptCursor* kept, MDB_dbi dbi) {
  if (st != nullptr) {
    view_.core = core.get();
    view_.snap = st->root->snap;
    view_.ov = &st->ov;
    use_.emplace();
    // A failed attach is not an error: kept stays null in the view and each seek opens its own
    // cursor.
    if (kept->attach(view_.snap, 0, dbi) == 0) view_.kept = kept;
    return 0;
  }
  int rc = open_kept(core, &kept->snapshot());
  if (rc != 0) return rc;
  // Not when the step had to take a snapshot of its own.
  if (!own_ && kept->attach(view_.snap, kept->snapshot().serial(), dbi) == 0) view_.kept = kept;
  return 0;
}

}  // namespace kestrune::detail
