// Record-level steps shared by database handles and cursors.
#include "table.h"

#include <algorithm>

#include "dup_items.h"

namespace kestrune::detail {
namespace {

// The first item of a key starts at 2^62, which leaves room on both sides, and items added at
// either end stand 2^32 apart. A gap that wide can be halved 32 times at the same spot before
// add_unsorted has to spread the items out again.
constexpr uint64_t kOrderStart = uint64_t{1} << 62;
constexpr uint64_t kOrderStep = uint64_t{1} << 32;

}  // namespace

// lo and hi bound the table's keys as a half-open range, from its own prefix up to the next id's.
// The id must stay below UINT32_MAX, or tid + 1 wraps to 0 and the range holds nothing.
void layout_from_meta(const TableMeta& meta, Layout* lay) {
  lay->tid = meta.tid;
  lay->type = static_cast<int>(meta.type);
  lay->flags = meta.flags;
  lay->re_len = meta.re_len;
  lay->re_pad = meta.re_pad;
  lay->lo = table_prefix(meta.tid);
  lay->hi = table_prefix(meta.tid + 1);
}

// Big-endian, so that byte order is number order: 255 ends in 00 FF and sorts before 256, which
// ends in 01 00. The seeks, last_recno and shift_records rely on this.
Bytes recno_key(const Layout& lay, uint32_t recno) {
  Bytes k = table_prefix(lay.tid);
  char b[4];
  put_be32(b, recno);
  k.append(b, 4);
  return k;
}

// A key of any other length answers 0, which is no valid record number.
uint32_t recno_of(const Bytes& fk) { return fk.size() == kPrefix + 4 ? get_be32(fk.data() + kPrefix) : 0; }

// Builds the same key as full_key, but in the caller's room, without a string of its own on the
// way to success. Refusals are handed to full_key, so that the checks' messages exist in one
// place.
int full_key_in(EnvImpl* env, const Layout& lay, const Datum* key, KeyRoom* room) {
  int rc = check_datum(key);
  if (rc != 0) return rc;
  put_be32(room->bytes, lay.tid);
  if (lay.numbered()) {
    uint32_t n = 0;
    // A key that is not 4 bytes long leaves n at 0, so a wrong size and record number 0 take the
    // same way out.
    if (key->size == 4) std::memcpy(&n, key->data, 4);
    if (n == 0) {
      Bytes unused;
      return full_key(env, lay, key, &unused);  // the same refusal, reported
    }
    put_be32(room->bytes + kPrefix, n);
    room->size = kPrefix + 4;
    return 0;
  }
  if (key->size > kMaxUserKey) {
    Bytes unused;
    return full_key(env, lay, key, &unused);
  }
  if (key->size != 0) std::memcpy(room->bytes + kPrefix, key->data, key->size);
  room->size = kPrefix + key->size;
  return 0;
}

// Turns a caller's key into the stored one, prefix first. A record number arrives in the machine's
// byte order and is stored big-endian by recno_key. *out is written only on success.
int full_key(EnvImpl* env, const Layout& lay, const Datum* key, Bytes* out) {
  int rc = check_datum(key);
  if (rc != 0) return rc;
  if (lay.numbered()) {
    uint32_t n = 0;
    if (key->size != 4) {
      env->report("record number key of %u bytes: a record number is a 4-byte integer", key->size);
      return EINVAL;
    }
    std::memcpy(&n, key->data, 4);
    if (n == 0) {
      env->report("record number 0: record numbers start at 1");
      return EINVAL;
    }
    *out = recno_key(lay, n);
    return 0;
  }
  if (key->size > kMaxUserKey) {
    env->report("key of %u bytes is longer than the limit of %zu bytes", key->size, kMaxUserKey);
    return EINVAL;
  }
  *out = table_key(lay.tid, datum_view(key));
  return 0;
}

// The inverse of full_key: drops the prefix, and turns a record number back into the machine's
// byte order.
Bytes user_key(const Layout& lay, const Entry& e) {
  if (lay.numbered()) {
    uint32_t n = recno_of(e.k);
    Bytes out(4, '\0');
    std::memcpy(out.data(), &n, 4);
    return out;
  }
  return Bytes(e.k.data() + kPrefix, e.k.size() - kPrefix);
}

// Like user_key without the copy. The view points into number or into e.k, so both must outlive
// its use.
std::string_view user_key_view(const Layout& lay, const Entry& e, char (&number)[4]) {
  if (lay.numbered()) {
    uint32_t n = recno_of(e.k);
    std::memcpy(number, &n, 4);
    return std::string_view(number, 4);
  }
  return std::string_view(e.k.data() + kPrefix, e.k.size() - kPrefix);
}

// Yields the data without copying where it can. *out may point into e or into *hold, so neither
// may change or go away while it is in use.
int entry_data(const View& view, const Layout& lay, const Entry& e, Bytes* hold, std::string_view* out) {
  if (lay.unsorted()) return dup_item_data(view, e, hold, out);
  *out = view_of(e.v);
  return 0;
}

// Cuts the partial range first, then picks the destination, a new block before the caller's memory
// before buf. Of a 10-byte record, doff 8 with dlen 5 gives 2 bytes, and doff 10 or more gives
// none. size is that of the cut part, not of the record.
int fill_flagged_datum(Datum* d, std::string_view bytes, Bytes* buf) {
  if ((d->flags & KDB_DBT_PARTIAL) != 0) {
    bytes = d->doff >= bytes.size() ? std::string_view() : bytes.substr(d->doff, d->dlen);
  }
  uint32_t n = static_cast<uint32_t>(bytes.size());
  if ((d->flags & KDB_DBT_MALLOC) != 0) {
    void* block = nullptr;
    int rc = __os_malloc(nullptr, n, nullptr, &block);
    if (rc != 0) return rc;
    if (n != 0) std::memcpy(block, bytes.data(), n);
    d->data = block;
    d->size = n;
    return 0;
  }
  if ((d->flags & KDB_DBT_USERMEM) != 0) {
    if (d->ulen < n || (n != 0 && d->data == nullptr)) {
      // The size needed is reported with the refusal, so that the caller can come back with enough
      // memory.
      d->size = n;
      return ENOMEM;
    }
    if (n != 0) std::memcpy(d->data, bytes.data(), n);
    d->size = n;
    return 0;
  }
  fill_into_buffer(d, bytes, buf);
  return 0;
}

// Fills data before key. The guard is armed only once data is filled and disarmed only once key is
// too, so a key that fails, by an error or an exception, leaves it armed for data.
int fill_flagged_pair(Datum* key, std::string_view kbytes, Bytes* kbuf, Datum* data, std::string_view dbytes,
                      Bytes* dbuf) {
  FilledDatum filled_data(data);
  int rc = fill_datum(data, dbytes, dbuf);
  if (rc != 0) return rc;
  filled_data.armed = true;
  rc = fill_datum(key, kbytes, kbuf);
  if (rc == 0) filled_data.armed = false;
  return rc;
}

// Makes the whole record a put will store. A partial put replaces dlen bytes at doff with the new
// ones: "abcdef" with doff 2, dlen 3 and "XY" becomes "abXYf". A doff past the end fills the gap
// first, with the pad byte for fixed-length records and zero bytes otherwise. A null old counts as
// an empty record.
int compose_value(EnvImpl* env, const Layout& lay, const Datum* data, const Bytes* old, Bytes* out) {
  int rc = check_datum(data);
  if (rc != 0) return rc;
  std::string_view in = datum_view(data);
  if ((data->flags & KDB_DBT_PARTIAL) != 0) {
    Bytes base = old != nullptr ? *old : Bytes();
    char fill = lay.fixed() ? static_cast<char>(lay.re_pad) : '\0';
    size_t doff = data->doff;
    if (doff > base.size()) base.resize(doff, fill);
    // Added in 64 bits, since doff + dlen can pass UINT32_MAX; the range then stops at the
    // record's end.
    size_t end = std::min<uint64_t>(uint64_t{doff} + data->dlen, base.size());
    base.replace(doff, end - doff, in.data(), in.size());
    *out = std::move(base);
  } else {
    out->assign(in.data(), in.size());
  }
  if (lay.fixed()) {
    // The setter bounds re_len; a catalog written before that bound may
    // still hold a longer one, which must not make a put build it.
    if (lay.re_len > KDB_MAX_RE_LEN) {
      env->report("fixed record length %u is longer than the limit of %u bytes", lay.re_len, KDB_MAX_RE_LEN);
      return EINVAL;
    }
    if (out->size() > lay.re_len) {
      env->report("record of %zu bytes is longer than the fixed record length %u", out->size(), lay.re_len);
      return EINVAL;
    }
    // Short records are padded here, before the checks on sorted duplicates, which therefore see
    // the size as stored.
    out->resize(lay.re_len, static_cast<char>(lay.re_pad));
  }
  if (lay.sorted() && out->empty()) {
    env->report("sorted duplicate of 0 bytes: sorted duplicates hold at least one byte");
    return EINVAL;
  }
  if (lay.sorted() && out->size() > kMaxSortedDup) {
    env->report("sorted duplicate of %zu bytes is longer than the limit of %zu bytes", out->size(), kMaxSortedDup);
    return EINVAL;
  }
  return 0;
}

// The overlay is charged before it grows, so that a refused write leaves
// it, and the conflict keys, as they were.
namespace {

// write_main, taking the value's bytes from movable when it is not null
// (then the same record as value).
int write_main_from(TxnState* st, const Layout& lay, const Bytes& k, const Bytes* value, Bytes* movable) {
  // Charge, lock, then change: both steps that can refuse come before the first change to the map.
  // A null value is a delete and still gets an entry, with present false, because the commit needs
  // it to remove the stored record.
  OvMap& map = st->ov.main;
  OvKey key{k, Bytes()};
  // One search: where the key is, or where it goes.
  auto it = map.lower_bound(key);
  const bool found = it != map.end() && !OvKeyLess()(key, it->first);
  // Both sizes are taken now, since the value may be moved away and the old one overwritten below.
  // Replacing 10 bytes by 25 charges 15 up front; replacing 10 by 4 charges nothing and gives 6
  // back after the write.
  size_t now = value != nullptr ? value->size() : 0;
  size_t before = found ? it->second.value.size() : 0;
  uint64_t grow = !found ? write_cost(k.size(), now) : (now > before ? now - before : 0);
  int rc = charge_write(st, grow);
  if (rc != 0) return rc;
  // In a renumbering table one insert or delete changes the numbers of the records behind it, so
  // writers conflict on the whole table instead of on a single key.
  rc = lay.renumber() ? take_lock(st, 'r', view_of(lay.lo)) : take_lock(st, 'm', view_of(k));
  if (rc != 0) {
    uncharge_write(st, grow);
    return rc;
  }
  // For a new key, it is the insertion hint from the search above, so nothing between the two may
  // alter the map.
  OvOp& op = found ? it->second : map.insert(it, pooled_entry(st->env, std::move(key)))->second;
  op.present = value != nullptr;
  if (value == nullptr) {
    op.value.clear();
  } else if (movable != nullptr) {
    op.value = std::move(*movable);
  } else {
    op.value = *value;
  }
  if (before > now) uncharge_write(st, before - now);
  return 0;
}

}  // namespace

int write_main(TxnState* st, const Layout& lay, const Bytes& k, const Bytes* value) {
  return write_main_from(st, lay, k, value, nullptr);
}

// For a caller that no longer needs the value: its bytes are taken on success, and left alone when
// the write is refused.
int write_main_moving(TxnState* st, const Layout& lay, const Bytes& k, Bytes* value) {
  return write_main_from(st, lay, k, value, value);
}

// A duplicate lives wholly in the overlay's key, the pair of k and v, with no value beside it. The
// conflict key is k alone, so two transactions that touch different items of one key still
// conflict. Writing a pair the overlay already has costs nothing more.
int write_dup(TxnState* st, const Layout&, const Bytes& k, const Bytes& v, bool present) {
  OvKey key{k, v};
  auto it = st->ov.dups.find(key);
  uint64_t grow = it == st->ov.dups.end() ? write_cost(k.size() + v.size(), 0) : 0;
  int rc = charge_write(st, grow);
  if (rc != 0) return rc;
  rc = take_lock(st, 'd', view_of(k));
  if (rc != 0) {
    uncharge_write(st, grow);
    return rc;
  }
  OvOp& op = it != st->ov.dups.end() ? it->second : st->ov.dups[std::move(key)];
  op.present = present;
  return 0;
}

int table_seek(const View& view, const Layout& lay, const Entry& target, Dir dir, Entry* out) {
  return view_seek(view, lay.dup(), target, dir, lay.lo, lay.hi, out);
}

// In the duplicate space an empty value sorts before the items of fk, so the seek lands on the
// first of them, or on a later key when there are none. In that case *out holds the other key's
// entry and must not be used.
int first_of_key(const View& view, const Layout& lay, const Bytes& fk, Entry* out) {
  if (!lay.dup()) {
    int rc = view_get(view, fk, &out->v);
    if (rc == 0) out->k = fk;
    return rc;
  }
  int rc = table_seek(view, lay, Entry{fk, Bytes()}, Dir::kGE, out);
  if (rc == 0 && out->k != fk) rc = KDB_NOTFOUND;
  return rc;
}

// Appends to *out in stored order. A key without entries is not an error here: the answer is 0 and
// nothing is appended, so callers look at the vector.
int entries_of_key(const View& view, const Layout& lay, const Bytes& fk, Vec<Entry>* out) {
  Entry e;
  int rc = first_of_key(view, lay, fk, &e);
  while (rc == 0) {
    out->push_back(e);
    if (!lay.dup()) return 0;
    rc = table_seek(view, lay, e, Dir::kGT, &e);
    if (rc == 0 && e.k != fk) rc = KDB_NOTFOUND;
  }
  return rc == KDB_NOTFOUND ? 0 : rc;
}

// Sorted duplicates are stored by their data, so one seek decides. Otherwise the key's entries are
// compared in order and the first equal one wins. *out means something only when the answer is 0.
int find_pair(const View& view, const Layout& lay, const Bytes& fk, std::string_view data, Entry* out) {
  if (lay.sorted()) {
    int rc = table_seek(view, lay, Entry{fk, to_bytes(data)}, Dir::kGE, out);
    if (rc == 0 && (out->k != fk || view_of(out->v) != data)) rc = KDB_NOTFOUND;
    return rc;
  }
  Vec<Entry> all;
  int rc = entries_of_key(view, lay, fk, &all);
  if (rc != 0) return rc;
  Bytes hold;
  for (Entry& e : all) {
    // An item of the other size class cannot hold the data: no need to
    // read its out-of-line record.
    if (lay.unsorted() && !dup_item_fits(e.v, data.size())) continue;
    std::string_view have;
    if ((rc = entry_data(view, lay, e, &hold, &have)) != 0) return rc;
    if (have == data) {
      *out = std::move(e);
      return 0;
    }
  }
  return KDB_NOTFOUND;
}

int delete_entry(TxnState* st, const View&, const Layout& lay, const Entry& e) {
  if (lay.dup()) {
    // The item first: its key's conflict key decides whether the delete may
    // go ahead at all.
    int rc = write_dup(st, lay, e.k, e.v, false);
    if (rc == 0 && lay.unsorted()) rc = free_dup_item(st, lay, e);
    return rc;
  }
  return write_main(st, lay, e.k, nullptr);
}

// The entries are collected before the first delete, so the walk never runs over an overlay that
// is changing under it.
int delete_key(TxnState* st, const View& view, const Layout& lay, const Bytes& fk) {
  Vec<Entry> all;
  int rc = entries_of_key(view, lay, fk, &all);
  if (rc != 0) return rc;
  if (all.empty()) return KDB_NOTFOUND;
  for (const Entry& e : all) {
    if ((rc = delete_entry(st, view, lay, e)) != 0) return rc;
  }
  return 0;
}

// Unsorted duplicates sort by an order number in the item, so a place is chosen by picking a
// number between the neighbours'. The first item gets 2^62, one appended after it 2^62 + 2^32, and
// one put between those two 2^62 + 2^31. anchor is read only for kBefore and kAfter, and must then
// be set.
int add_unsorted(TxnState* st, const View& view, const Layout& lay, const Bytes& fk, std::string_view data,
                 Place place, const Entry* anchor, Entry* made) {
  Vec<Entry> all;
  int rc = entries_of_key(view, lay, fk, &all);
  if (rc != 0) return rc;
  size_t at = place == Place::kFirst ? 0 : all.size();
  if (place == Place::kBefore || place == Place::kAfter) {
    auto it = std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.v == anchor->v; });
    if (it == all.end()) return KDB_KEYEMPTY;  // the anchor has been deleted
    at = static_cast<size_t>(it - all.begin()) + (place == Place::kAfter ? 1 : 0);
  }
  // Both bounds are exclusive; at the ends of the set, 0 and UINT64_MAX stand in for the missing
  // neighbour.
  uint64_t below = at == 0 ? 0 : order_of(all[at - 1].v);
  uint64_t above = at == all.size() ? UINT64_MAX : order_of(all[at].v);
  uint64_t order;
  if (all.empty()) {
    order = kOrderStart;
  } else if (at == all.size() && UINT64_MAX - below > kOrderStep) {
    order = below + kOrderStep;
  } else if (at == 0 && above > kOrderStep) {
    order = above - kOrderStep;
  } else {
    // Also reached at either end once less than a full step is left there. Halving the difference
    // cannot overflow, as halving the sum could.
    order = below + (above - below) / 2;
  }
  // Neighbours 7 and 8 give 7 + 0 = 7, which is not above 7: the gap is used up.
  if (order <= below || order >= above) {
    // No room left between the neighbours: spread the whole set out again,
    // and journal the moves for the cursors that stand in it. Items keep
    // their payloads, so out-of-line data stays where it is.
    Respread rs;
    rs.k = fk;
    PlannedItem added;
    if ((rc = plan_dup_item(view, lay, fk, kOrderStart + at * kOrderStep, data, &added)) != 0) return rc;
    Vec<Bytes> fresh;
    for (size_t i = 0; i <= all.size(); ++i) {
      if (i == at) {
        fresh.push_back(added.item);
        continue;
      }
      // Old items from the insertion place on move up one slot: with three items and at 1, the old
      // ones go to slots 0, 2 and 3 and the new one to slot 1.
      const Bytes& old = all[i < at ? i : i - 1].v;
      fresh.push_back(reorder_dup_item(old, kOrderStart + i * kOrderStep));
      rs.moves.emplace_back(old, fresh.back());
    }
    st->respreads.push_back(std::move(rs));
    // All old items go before any fresh one is written. A fresh item can have the very bytes of an
    // old one, when its order number stays the same, and a later delete would take it out again.
    for (const Entry& e : all) {
      if ((rc = write_dup(st, lay, e.k, e.v, false)) != 0) {
        st->respreads.pop_back();
        return rc;
      }
    }
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (i == at) continue;
      if ((rc = write_dup(st, lay, fk, fresh[i], true)) != 0) return rc;
    }
    if ((rc = write_dup_item(st, lay, fk, added)) != 0) return rc;
    *made = Entry{fk, std::move(added.item)};
    return 0;
  }
  PlannedItem planned;
  if ((rc = plan_dup_item(view, lay, fk, order, data, &planned)) != 0) return rc;
  if ((rc = write_dup_item(st, lay, fk, planned)) != 0) return rc;
  *made = Entry{fk, std::move(planned.item)};
  return 0;
}

// Replaces the data of cur in place: the new item is planned with the old order number, so it
// keeps its position among the key's items. *made is the entry to stand on afterwards, which is
// cur itself when the data did not change.
int rewrite_unsorted(TxnState* st, const View& view, const Layout& lay, const Entry& cur, std::string_view data,
                     Entry* made) {
  int rc;
  if (dup_item_fits(cur.v, data.size())) {
    Bytes hold;
    std::string_view have;
    if ((rc = dup_item_data(view, cur, &hold, &have)) != 0) return rc;
    if (have == data) {
      // The same data: the item stays as it is, for every cursor on it.
      if ((rc = write_dup(st, lay, cur.k, cur.v, true)) != 0) return rc;
      *made = cur;
      return 0;
    }
  }
  // Planned while the old record is still there, so the new data never
  // takes its slot: an item whose data changed gets new bytes, and cursors
  // that stood on the old one find it gone, as for an inline item.
  PlannedItem planned;
  if ((rc = plan_dup_item(view, lay, cur.k, order_of(cur.v), data, &planned)) != 0) return rc;
  if ((rc = delete_entry(st, view, lay, cur)) != 0) return rc;
  if ((rc = write_dup_item(st, lay, cur.k, planned)) != 0) return rc;
  *made = Entry{cur.k, std::move(planned.item)};
  return 0;
}

// Where a cursor at v belongs after a respread. The moves are in ascending old order, as
// add_unsorted records them. If orders 5 and 9 moved to 100 and 200, a cursor on 9 follows to 200.
// One whose item was already gone gets a bare order number beside its neighbour: 7 becomes 101,
// just after the last one below it, and 3 becomes 99, just before the first.
Bytes follow_respread(const Respread& r, const Bytes& v) {
  if (r.moves.empty()) return v;
  const Bytes* before = nullptr;  // new value of the last entry below v
  for (const auto& [old_v, new_v] : r.moves) {
    if (old_v == v) return new_v;
    if (old_v.compare(v) < 0) before = &new_v;
  }
  if (before != nullptr) return order_word(order_of(*before) + 1);
  return order_word(order_of(r.moves.front().second) - 1);
}

// KDB_KEYEMPTY for a record number below the end of a recno or queue
// table (a deleted or never written record), else KDB_NOTFOUND.
int missing_record(const View& view, const Layout& lay, const Bytes& fk) {
  if (!lay.numbered()) return KDB_NOTFOUND;
  uint32_t n = recno_of(fk), end = 0;
  int rc = lay.type == KDB_QUEUE ? queue_next(view, lay, &end) : last_recno(view, lay, &end);
  if (rc != 0) return rc;
  // last_recno names the last record and queue_next the number after it; with this step end is
  // exclusive for both. With 4 the last record of a recno table, a missing 3 is KDB_KEYEMPTY and 5
  // is KDB_NOTFOUND.
  if (lay.type == KDB_RECNO) ++end;
  return n < end ? KDB_KEYEMPTY : KDB_NOTFOUND;
}

// Steps back from the table's upper bound, so no walk is needed. An empty table answers 0 in
// *recno, not an error.
int last_recno(const View& view, const Layout& lay, uint32_t* recno) {
  Entry e;
  int rc = table_seek(view, lay, Entry{lay.hi, Bytes()}, Dir::kLT, &e);
  if (rc == KDB_NOTFOUND) {
    *recno = 0;
    return 0;
  }
  if (rc != 0) return rc;
  *recno = recno_of(e.k);
  return 0;
}

// The queue's counter record decides when there is one, so the next number does not fall back when
// records at the tail are deleted. Without it the answer is one past the last record, 1 for an
// empty queue. A counter that is not 4 bytes long reads as 1.
int queue_next(const View& view, const Layout& lay, uint32_t* next) {
  Bytes value;
  int rc = view_get(view, sys_tid_key('M', lay.tid), &value);
  if (rc == KDB_NOTFOUND) {
    uint32_t last = 0;
    if ((rc = last_recno(view, lay, &last)) != 0) return rc;
    *next = last + 1;
    return 0;
  }
  if (rc != 0) return rc;
  *next = value.size() == 4 ? get_le32(value.data()) : 1;
  return 0;
}

int queue_set_next(TxnState* st, const Layout& lay, uint32_t next) {
  Bytes value(4, '\0');
  put_le32(value.data(), next);
  // write_main uses the layout only to choose the conflict key. The copy without flags asks for
  // the counter's own key, not the table-wide one of renumbering tables.
  Layout meta_lay = lay;
  meta_lay.flags = 0;
  return write_main(st, meta_lay, sys_tid_key('M', lay.tid), &value);
}

// Moves the records numbered from and above by one, up for a positive delta and down otherwise;
// only its sign counts. Gaps stay: 3, 4, 6 moved up become 4, 5, 7. When moving down, from must be
// at least 2 and the number before it free, or that record is overwritten.
int shift_records(TxnState* st, const View& view, const Layout& lay, uint32_t from, int delta) {
  Vec<Entry> moving;
  Entry e;
  int rc = table_seek(view, lay, Entry{recno_key(lay, from), Bytes()}, Dir::kGE, &e);
  while (rc == 0) {
    moving.push_back(e);
    rc = table_seek(view, lay, e, Dir::kGT, &e);
  }
  if (rc != KDB_NOTFOUND) return rc;
  // The number after UINT32_MAX would wrap to 0. Checked on the last record before anything is
  // written, so the refusal changes nothing.
  if (delta > 0 && !moving.empty() && recno_of(moving.back().k) == UINT32_MAX) return ENOSPC;
  // Deletes first, writes after: done record by record, moving 3 up to 4 and then deleting the old
  // 4 would lose the record just moved.
  for (const Entry& m : moving) {
    if ((rc = write_main(st, lay, m.k, nullptr)) != 0) return rc;
  }
  for (const Entry& m : moving) {
    uint32_t n = recno_of(m.k);
    Bytes nk = recno_key(lay, delta > 0 ? n + 1 : n - 1);
    if ((rc = write_main(st, lay, nk, &m.v)) != 0) return rc;
  }
  return 0;
}

}  // namespace kestrune::detail
