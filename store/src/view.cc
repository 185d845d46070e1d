// Merged reads over an LMDB snapshot and an overlay.
#include "view.h"

namespace kestrune::detail {
namespace {

bool in_bounds(const Bytes& k, const Bytes& lo, const Bytes& hi) { return k.compare(lo) >= 0 && k.compare(hi) < 0; }

// LMDB cursor closed on every path.
struct MdbCursor {
  MDB_cursor* c = nullptr;
  ~MdbCursor() {
    if (c != nullptr) mdb_cursor_close(c);
  }
};

int lmdb_seek(MDB_txn* snap, MDB_dbi dbi, bool dup, const Entry& t, Dir dir, Entry* out) {
  MdbCursor cur;
  int rc = mdb_cursor_open(snap, dbi, &cur.c);
  if (rc != 0) return map_mdb_error(rc);
  MDB_val k = mval(view_of(t.k)), d = mval(view_of(t.v));
  // First the entry at or after the target.
  if (dup && !t.v.empty()) {
    // LMDB refuses an empty item here; (k, "") is where SET_RANGE lands.
    rc = mdb_cursor_get(cur.c, &k, &d, MDB_GET_BOTH_RANGE);
    if (rc == MDB_NOTFOUND) {
      k = mval(view_of(t.k));
      rc = mdb_cursor_get(cur.c, &k, &d, MDB_SET_RANGE);
      if (rc == 0 && sview(k) == view_of(t.k)) rc = mdb_cursor_get(cur.c, &k, &d, MDB_NEXT_NODUP);
    }
  } else {
    rc = mdb_cursor_get(cur.c, &k, &d, MDB_SET_RANGE);
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return map_mdb_error(rc);
  bool found = rc == 0;
  auto equal = [&] { return sview(k) == view_of(t.k) && (!dup || sview(d) == view_of(t.v)); };
  switch (dir) {
    case Dir::kGE: break;
    case Dir::kGT:
      if (found && equal()) {
        rc = mdb_cursor_get(cur.c, &k, &d, MDB_NEXT);
        if (rc != 0 && rc != MDB_NOTFOUND) return map_mdb_error(rc);
        found = rc == 0;
      }
      break;
    case Dir::kLE:
      if (found && equal()) break;
      [[fallthrough]];
    case Dir::kLT:
      rc = mdb_cursor_get(cur.c, &k, &d, found ? MDB_PREV : MDB_LAST);
      if (rc != 0 && rc != MDB_NOTFOUND) return map_mdb_error(rc);
      found = rc == 0;
      break;
  }
  if (!found) return KDB_NOTFOUND;
  out->k.assign(static_cast<const char*>(k.mv_data), k.mv_size);
  out->v.assign(static_cast<const char*>(d.mv_data), d.mv_size);
  return 0;
}

// The overlay entry nearest to t in direction dir, or end().
OvMap::const_iterator ov_seek(const OvMap& map, bool dup, const Entry& t, Dir dir) {
  OvKey key{t.k, dup ? t.v : Bytes()};
  switch (dir) {
    case Dir::kGE: return map.lower_bound(key);
    case Dir::kGT: return map.upper_bound(key);
    case Dir::kLE: {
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

int view_get_ref(const View& view, const Bytes& k, std::string_view* value) {
  if (view.ov != nullptr) {
    auto it = view.ov->main.find(OvKey{k, Bytes()});
    if (it != view.ov->main.end()) {
      if (!it->second.present) return KDB_NOTFOUND;
      *value = view_of(it->second.value);
      return 0;
    }
  }
  MDB_val key = mval(view_of(k)), d;
  int rc = mdb_get(view.snap, view.core->main_dbi, &key, &d);
  if (rc != 0) return map_mdb_error(rc);
  *value = sview(d);
  return 0;
}

int view_get(const View& view, const Bytes& k, Bytes* value) {
  std::string_view found;
  int rc = view_get_ref(view, k, &found);
  if (rc == 0) value->assign(found.data(), found.size());
  return rc;
}

int view_seek(const View& view, bool dup, const Entry& target, Dir dir, const Bytes& lo, const Bytes& hi,
              Entry* out) {
  MDB_dbi dbi = dup ? view.core->dup_dbi : view.core->main_dbi;
  const OvMap* map = view.ov == nullptr ? nullptr : (dup ? &view.ov->dups : &view.ov->main);
  bool forward = dir == Dir::kGE || dir == Dir::kGT;
  Entry cur = target;
  Dir d = dir;
  Entry l;
  for (;;) {
    int rc = lmdb_seek(view.snap, dbi, dup, cur, d, &l);
    if (rc != 0 && rc != KDB_NOTFOUND) return rc;
    bool have_l = rc == 0 && in_bounds(l.k, lo, hi);
    OvMap::const_iterator o = map == nullptr ? OvMap::const_iterator() : ov_seek(*map, dup, cur, d);
    bool have_o = map != nullptr && o != map->end() && in_bounds(o->first.k, lo, hi);
    if (!have_o) {
      if (!have_l) return KDB_NOTFOUND;
      *out = std::move(l);
      return 0;
    }
    Entry oe{o->first.k, dup ? o->first.v : Bytes()};
    int c = have_l ? entry_cmp(dup, oe, l) : 0;
    bool overlay_first = !have_l || (forward ? c <= 0 : c >= 0);
    if (!overlay_first) {
      *out = std::move(l);
      return 0;
    }
    if (o->second.present) {
      if (!dup) oe.v = o->second.value;
      *out = std::move(oe);
      return 0;
    }
    // A deletion in the overlay hides the entry; step past it.
    cur = std::move(oe);
    d = forward ? Dir::kGT : Dir::kLT;
  }
}

ViewGuard::~ViewGuard() {
  if (own_ && view_.snap != nullptr) view_.core->release_reader(view_.snap);
}

int ViewGuard::open(EnvCore* core, TxnState* st) {
  view_.core = core;
  if (st != nullptr) {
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

}  // namespace kestrune::detail
