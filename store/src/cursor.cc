// Cursors over one database. A cursor's position is the identity of the
// entry it stands on, so it keeps its place whatever other writes do around
// it. A read moves the LMDB cursor kept from the last one when that still
// stands on the position in the same snapshot (kept_cursor.h), and searches
// afresh from the position otherwise.

#include "database.h"
#include "keyed_write.h"
#include "single_txn.h"

namespace kestrune::detail {

// Moves cursors through a table and writes at their position, which is held as a full key and, for
// tables with duplicates, a value. A read first tries to step the kept LMDB cursor, and otherwise
// opens a view and lets get_step seek from the position. The position moves once the caller's
// datums are filled, so a failed read leaves it where it was. Writes run in put_in or del inside
// run_in_view_txn, and the position is updated after that succeeds. In tables with unsorted
// duplicates, follow_respreads has to bring the position up to date before its value is used.
CursorImpl::CursorImpl(DbImpl* db, TxnRef txn) : db_(db), txn_(std::move(txn)) { dbc_db = db; }

// Setting closed_ first makes a second call do nothing. The unref comes last because it may drop
// the last reference, after which no member may be touched.
void CursorImpl::end() noexcept {
  if (closed_) return;
  closed_ = true;
  kept_.release();
  on_end();
  db_->cursors.erase(this);
  unref();
}

// A second close answers EINVAL, and the end() it still calls returns at once.
int CursorImpl::close() {
  int rc = closed_ ? EINVAL : 0;
  end();
  return rc;
}

// Gives the journal place from which later rewrites concern this position. The core's journal
// sheds old entries, so its mark counts those too: with 5 dropped and 3 kept the mark is 8, and it
// stays comparable after more are dropped. A transaction's own journal is marked by its plain
// size.
uint64_t CursorImpl::respread_mark() const {
  if (txn_ != nullptr) return txn_->respreads.size();
  EnvCore* core = db_->env()->core();
  std::lock_guard<std::mutex> g(core->mu);
  return core->respreads_dropped + core->respreads.size();
}

void CursorImpl::follow_respreads() {
  // Rewrites matter just to unsorted duplicates, whose stored place within the key can change
  // under a standing cursor.
  if (!pos_valid_ || !db_->layout().unsorted()) return;
  if (txn_ != nullptr) {
    const Vec<Respread>& journal = txn_->respreads;
    // The entries are replayed oldest first, since each one maps the value that the one before it
    // produced.
    for (uint64_t i = pos_mark_; i < journal.size(); ++i) {
      if (journal[i].k == pos_.k) {
        pos_.v = follow_respread(journal[i], pos_.v);
        synced_ = false;
      }
    }
    pos_mark_ = journal.size();
    return;
  }
  EnvCore* core = db_->env()->core();
  std::lock_guard<std::mutex> g(core->mu);
  uint64_t end = core->respreads_dropped + core->respreads.size();
  // Rewrites older than the journal keeps are lost to a cursor left
  // standing that long; the position is then taken as it is.
  for (uint64_t i = std::max(pos_mark_, core->respreads_dropped); i < end; ++i) {
    // Marks are absolute, so the dropped count is taken off to get the slot: with 5 dropped, mark
    // 6 is slot 1.
    const Respread& r = core->respreads[i - core->respreads_dropped];
    if (r.k == pos_.k) {
      pos_.v = follow_respread(r, pos_.v);
      synced_ = false;
    }
  }
  pos_mark_ = end;
}

// Used after a write, which the kept LMDB cursor did not follow, hence synced_ is cleared and the
// next read searches. The mark is taken now so that just the rewrites from here on are replayed.
void CursorImpl::set_position(Entry found) {
  synced_ = false;
  pos_ = std::move(found);
  pos_valid_ = true;
  pos_deleted_ = false;
  pos_shifted_ = false;
  pos_mark_ = db_->layout().unsorted() ? respread_mark() : 0;
}

void CursorImpl::take_found() {
  // Swapping allocates nothing, and it leaves the old position's buffers in found_ for the next
  // read to reuse. Unlike set_position, this leaves synced_ for get to decide.
  std::swap(pos_, found_);
  pos_valid_ = true;
  pos_deleted_ = false;
  pos_shifted_ = false;
  pos_mark_ = db_->layout().unsorted() ? respread_mark() : 0;
}

// False means that nothing was moved or filled and get must search. True means that rc holds the
// final answer, which may be an error or KDB_NOTFOUND.
bool CursorImpl::try_step_kept(Datum* key, Datum* data, bool forward, int* rc) {
  const Layout& lay = db_->layout();
  // Unsorted duplicates may keep their data out of line.
  if (!synced_ || !kept_.positioned || !pos_valid_ || pos_deleted_ || pos_shifted_ || lay.unsorted()) return false;
  EnvCore* core = db_->env()->core();
  // Counted as a use of the map, since the step reads LMDB's memory directly and the map must not
  // be grown meanwhile.
  MapUse use;
  MDB_txn* snap;
  uint64_t serial = 0;
  if (TxnState* st = txn_.get(); st != nullptr) {
    // The LMDB cursor cannot see the transaction's uncommitted writes. A single one in the space
    // this table reads from, even for another table, sends the read to the search.
    const OvMap& space = lay.dup() ? st->ov.dups : st->ov.main;
    if (!space.empty()) return false;
    snap = st->root->snap;
  } else {
    // Stale after a commit; a commit group's writes show only once it
    // ended, which the search does.
    if ((snap = kept_.snapshot().fresh(core)) == nullptr) return false;
    serial = kept_.snapshot().serial();
  }
  // The kept cursor must belong to this very snapshot and LMDB database. Outside a transaction the
  // serial is compared as well; inside one it is 0.
  if (!kept_.bound_to(snap, serial, lay.dup() ? core->dup_dbi : core->main_dbi)) return false;
  *rc = step_kept(lay, key, data, forward);
  return true;
}

int CursorImpl::step_kept(const Layout& lay, Datum* key, Datum* data, bool forward) {
  MDB_val k, d;
  // Both flags drop before the move, so that any early return below makes the next read search
  // from the position, which is still the old one.
  synced_ = false;
  kept_.positioned = false;
  int rc = mdb_cursor_get(kept_.cursor(), &k, &d, forward ? MDB_NEXT : MDB_PREV);
  if (rc == MDB_NOTFOUND) return KDB_NOTFOUND;
  if (rc != 0) return map_mdb_error(rc);
  kept_.positioned = true;
  std::string_view kv = sview(k), dv = sview(d);
  // Past the table's first or last entry.
  if (kv.size() < kPrefix || kv.compare(0, kPrefix, view_of(lay.lo)) != 0) return KDB_NOTFOUND;
  // The room for the position first: once the caller holds a result,
  // nothing may fail.
  if (pos_.k.capacity() < kv.size()) pos_.k.reserve(kv.size());
  if (lay.dup() && pos_.v.capacity() < dv.size()) pos_.v.reserve(dv.size());
  char number[4];
  std::string_view user;
  if (lay.numbered()) {
    // Numbers are stored big-endian, which makes LMDB's byte order the numeric order. The caller
    // gets the number in the machine's own order.
    uint32_t n = get_be32(kv.data() + kPrefix);
    std::memcpy(number, &n, 4);
    user = std::string_view(number, 4);
  } else {
    user = kv.substr(kPrefix);
  }
  if (!lay.numbered() && (key->flags | data->flags) == 0) {
    // The key comes back from the position itself, whose tail it is: one
    // copy less. The buffer grows first, so nothing fails past this.
    if (dbuf_.size() < dv.size()) dbuf_.resize(dv.size());
    pos_.k.assign(kv.data(), kv.size());
    fill_into_buffer(data, dv, &dbuf_);
    // This pointer reaches into pos_.k, so the caller's key bytes last until the cursor's position
    // next changes.
    key->data = pos_.k.data() + kPrefix;
    key->size = static_cast<uint32_t>(kv.size() - kPrefix);
  } else {
    // A fill that fails returns before the position moves, so the same step can be asked for
    // again.
    if ((rc = fill_pair(key, user, &kbuf_, data, dv, &dbuf_)) != 0) return rc;
    pos_.k.assign(kv.data(), kv.size());
  }
  if (lay.dup()) {
    pos_.v.assign(dv.data(), dv.size());
  } else {
    pos_.v.clear();
  }
  pos_valid_ = true;
  pos_deleted_ = false;
  pos_shifted_ = false;
  synced_ = true;
  return 0;
}

// Reads the entry under the cursor again through view. KDB_KEYEMPTY means that it is gone, whether
// this cursor deleted it or someone else did.
int CursorImpl::current(const View& view, Entry* out) const {
  const Layout& lay = db_->layout();
  if (pos_deleted_) return KDB_KEYEMPTY;
  if (lay.dup()) {
    int rc = table_seek(view, lay, pos_, Dir::kGE, out);
    // The seek answers the next entry when the exact one is missing, so the result has to compare
    // equal to the position.
    if (rc == KDB_NOTFOUND || (rc == 0 && entry_cmp(true, *out, pos_) != 0)) return KDB_KEYEMPTY;
    return rc;
  }
  int rc = view_get(view, pos_.k, &out->v);
  if (rc == KDB_NOTFOUND) return KDB_KEYEMPTY;
  if (rc == 0) out->k = pos_.k;
  return rc;
}

// Finds the entry that op asks for and leaves the cursor's position alone. key_out is cleared for
// the operations whose caller supplied the key or wants none back.
int CursorImpl::get_step(const View& view, Datum* key, Datum* data, uint32_t op, Entry* found, bool* key_out) {
  const Layout& lay = db_->layout();
  EnvImpl* env = db_->env();
  Bytes fk;
  int rc;
  switch (op) {
    case KDB_FIRST: return table_seek(view, lay, Entry{lay.lo, Bytes()}, Dir::kGE, found);
    // The upper bound is exclusive: the last entry is the greatest one below lay.hi.
    case KDB_LAST: return table_seek(view, lay, Entry{lay.hi, Bytes()}, Dir::kLT, found);
    case KDB_NEXT:
      if (!pos_valid_) return table_seek(view, lay, Entry{lay.lo, Bytes()}, Dir::kGE, found);
      // Deleting from a renumbering table moves the next record into the deleted one's number.
      // After deleting record 5, the old 6 is now 5, so the step must accept an equal key or it
      // would skip that record.
      return table_seek(view, lay, pos_, pos_shifted_ ? Dir::kGE : Dir::kGT, found);
    case KDB_PREV:
      if (!pos_valid_) return table_seek(view, lay, Entry{lay.hi, Bytes()}, Dir::kLT, found);
      return table_seek(view, lay, pos_, Dir::kLT, found);
    case KDB_CURRENT:
      if (!pos_valid_) return EINVAL;
      return current(view, found);
    case KDB_GET_RECNO:
      if (!lay.numbered() || !pos_valid_) return EINVAL;
      *key_out = false;
      return current(view, found);
    case KDB_SET_RECNO:
      if (!lay.numbered()) return EINVAL;
      [[fallthrough]];
    case KDB_SET:
      if ((rc = full_key(env, lay, key, &fk)) != 0) return rc;
      *key_out = false;
      rc = first_of_key(view, lay, fk, found);
      return rc == KDB_NOTFOUND ? missing_record(view, lay, fk) : rc;
    case KDB_SET_RANGE:
      if ((rc = full_key(env, lay, key, &fk)) != 0) return rc;
      return table_seek(view, lay, Entry{fk, Bytes()}, Dir::kGE, found);
    case KDB_GET_BOTH:
      if ((rc = full_key(env, lay, key, &fk)) != 0) return rc;
      *key_out = false;
      return find_pair(view, lay, fk, datum_view(data), found);
    case KDB_GET_BOTH_RANGE:
      if ((rc = full_key(env, lay, key, &fk)) != 0) return rc;
      *key_out = false;
      // Without sorted duplicates there is no value order to search a range in, so the data must
      // match exactly.
      if (!lay.sorted()) return find_pair(view, lay, fk, datum_view(data), found);
      rc = table_seek(view, lay, Entry{fk, to_bytes(datum_view(data))}, Dir::kGE, found);
      // The seek can run past the key's last duplicate into the following key, which is no answer
      // here.
      if (rc == 0 && found->k != fk) rc = KDB_NOTFOUND;
      return rc;
    case KDB_NEXT_DUP:
    case KDB_PREV_DUP:
      if (!pos_valid_) return EINVAL;
      if (!lay.dup()) return KDB_NOTFOUND;
      rc = table_seek(view, lay, pos_, op == KDB_NEXT_DUP ? Dir::kGT : Dir::kLT, found);
      // Stepping off either end of the key's duplicates lands on a neighbouring key and counts as
      // not found.
      if (rc == 0 && found->k != pos_.k) rc = KDB_NOTFOUND;
      return rc;
    case KDB_NEXT_NODUP:
      if (!pos_valid_) return table_seek(view, lay, Entry{lay.lo, Bytes()}, Dir::kGE, found);
      if (!lay.dup()) return table_seek(view, lay, pos_, pos_shifted_ ? Dir::kGE : Dir::kGT, found);
      {
        Bytes after = pos_.k;
        after.push_back('\0');  // the least key above pos_.k
        return table_seek(view, lay, Entry{after, Bytes()}, Dir::kGE, found);
      }
    case KDB_PREV_NODUP:
      if (!pos_valid_) return table_seek(view, lay, Entry{lay.hi, Bytes()}, Dir::kLT, found);
      // An empty value puts the starting point ahead of the key's own duplicates, so the seek
      // lands on the last entry of the key before.
      return table_seek(view, lay, Entry{pos_.k, Bytes()}, Dir::kLT, found);
    default: return EINVAL;
  }
}

int CursorImpl::get_join(Datum*, Datum*, uint32_t) { return EINVAL; }

int CursorImpl::get(Datum* key, Datum* data, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (is_join_) return get_join(key, data, flags);
    // KDB_RMW is accepted, but nothing below acts on it.
    if ((flags & ~(KDB_OPMASK | KDB_RMW)) != 0) return EINVAL;
    const Layout& lay = db_->layout();
    // This comes before both the kept step and the search, since either one starts from the
    // position's value.
    if (lay.unsorted()) follow_respreads();
    if ((rc = check_datum(key)) != 0 || (rc = check_datum(data)) != 0) return rc;
    uint32_t op = flags & KDB_OPMASK;
    if ((op == KDB_NEXT || op == KDB_PREV) && try_step_kept(key, data, op == KDB_NEXT, &rc)) return rc;
    EnvCore* core = db_->env()->core();
    // The guard stays open until the datums are filled, because the bytes copied into them may
    // still lie in the snapshot.
    ViewGuard g;
    rc = g.open_step(db_->env()->core_ref(), txn_.get(), &kept_, lay.dup() ? core->dup_dbi : core->main_dbi);
    if (rc != 0) return rc;
    // The search may move the kept cursor, so the old claim that it stands on the position is
    // withdrawn first.
    synced_ = false;
    bool key_out = true;
    if ((rc = get_step(g.view(), key, data, op, &found_, &key_out)) != 0) return rc;
    // Keeps data that had to be put together alive while bytes points at it.
    Bytes hold;
    std::string_view bytes;
    if (op == KDB_GET_RECNO) {
      // The record number is returned as the data, and the caller's key is left as it is.
      uint32_t n = recno_of(found_.k);
      rc = fill_datum(data, std::string_view(reinterpret_cast<const char*>(&n), 4), &dbuf_);
    } else if ((rc = entry_data(g.view(), lay, found_, &hold, &bytes)) != 0) {
      return rc;
    } else if (key_out) {
      char number[4];
      rc = fill_pair(key, user_key_view(lay, found_, number), &kbuf_, data, bytes, &dbuf_);
    } else {
      rc = fill_datum(data, bytes, &dbuf_);
    }
    if (rc != 0) return rc;
    take_found();
    // The seeks of these answer what they found, where the kept cursor
    // stands; the others may move it elsewhere.
    synced_ = (op == KDB_FIRST || op == KDB_LAST || op == KDB_NEXT || op == KDB_PREV || op == KDB_SET_RANGE) &&
              g.view().kept == &kept_ && kept_.answered && kept_.positioned;
    return 0;
  });
}

// Carries out one put inside the write transaction. made receives the entry written, which becomes
// the position after run_in_view_txn succeeds, so a failed put does not move the cursor.
int CursorImpl::put_in(TxnState* st, const View& view, Datum* key, Datum* data, uint32_t op, Entry* made,
                       FilledDatum* filled_key) {
  const Layout& lay = db_->layout();
  EnvImpl* env = db_->env();
  Bytes fk, value;
  int rc;
  switch (op) {
    case KDB_CURRENT: {
      if (!pos_valid_) return EINVAL;
      Entry cur;
      if ((rc = current(view, &cur)) != 0) return rc;
      if (!lay.dup()) {
        // The old value is handed over so that a partial datum can change a part of it.
        if ((rc = compose_value(env, lay, data, &cur.v, &value)) != 0) return rc;
        if ((rc = write_main(st, lay, cur.k, &value)) != 0) return rc;
        *made = Entry{cur.k, std::move(value)};
        return 0;
      }
      if (lay.sorted()) {
        if ((data->flags & KDB_DBT_PARTIAL) != 0) return EINVAL;
        if ((rc = compose_value(env, lay, data, nullptr, &value)) != 0) return rc;
        // A sorted duplicate cannot change its place by being rewritten.
        if (value != cur.v) return EINVAL;
        *made = std::move(cur);
        // The value equals the stored one, so there is nothing to write.
        return 0;
      }
      Bytes hold;
      std::string_view old_data;
      if ((rc = entry_data(view, lay, cur, &hold, &old_data)) != 0) return rc;
      Bytes old = to_bytes(old_data);
      if ((rc = compose_value(env, lay, data, &old, &value)) != 0) return rc;
      return rewrite_unsorted(st, view, lay, cur, view_of(value), made);
    }
    case KDB_KEYFIRST:
    case KDB_KEYLAST:
    case KDB_NOOVERWRITE:
    case KDB_NODUPDATA: {
      if (op == KDB_NODUPDATA && !lay.sorted()) return EINVAL;
      if (lay.sorted() && (data->flags & KDB_DBT_PARTIAL) != 0) return EINVAL;
      return put_keyed(st, view, env, lay, key, data, op, op == KDB_KEYFIRST ? Place::kFirst : Place::kLast, made);
    }
    case KDB_AFTER:
    case KDB_BEFORE: {
      if (!pos_valid_) return EINVAL;
      if (lay.unsorted()) {
        if ((rc = compose_value(env, lay, data, nullptr, &value)) != 0) return rc;
        if (pos_deleted_) return KDB_KEYEMPTY;
        return add_unsorted(st, view, lay, pos_.k, view_of(value), op == KDB_AFTER ? Place::kAfter : Place::kBefore,
                            &pos_, made);
      }
      if (!lay.renumber()) return EINVAL;
      uint32_t n = recno_of(pos_.k);
      // After record 4 the new record is 5, and before it the new one is 4. The record that held
      // the number, and those behind it, move up by one.
      uint32_t at = op == KDB_AFTER ? n + 1 : n;
      // n + 1 wraps to 0 after the highest record number, leaving no number to give.
      if (at == 0) return ENOSPC;
      if ((rc = compose_value(env, lay, data, nullptr, &value)) != 0) return rc;
      // The new number goes back in the key before anything is written, so
      // that a key without room for it leaves the database as it was.
      if ((rc = fill_datum(key, std::string_view(reinterpret_cast<const char*>(&at), 4), &kbuf_)) != 0) return rc;
      // From here on a failure must take the number back out of the caller's key. put disarms this
      // once the transaction has succeeded.
      filled_key->armed = true;
      // The shift has to come before the write, which would otherwise overwrite the record now
      // holding this number.
      if ((rc = shift_records(st, view, lay, at, +1)) != 0) return rc;
      fk = recno_key(lay, at);
      if ((rc = write_main(st, lay, fk, &value)) != 0) return rc;
      *made = Entry{fk, std::move(value)};
      return 0;
    }
    default: return EINVAL;
  }
}

int CursorImpl::put(Datum* key, Datum* data, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (is_join_) return EINVAL;
    if (db_->read_only()) return EACCES;
    if ((flags & ~KDB_OPMASK) != 0) return EINVAL;
    if ((rc = check_datum(key)) != 0 || (rc = check_datum(data)) != 0) return rc;
    // A put may write at or beside the position, so a stale value would pick the wrong duplicate.
    follow_respreads();
    uint32_t op = flags & KDB_OPMASK;
    Entry made;
    // A failed insert hands back no record number, and no block to free.
    FilledDatum filled_key(key);
    rc = run_in_view_txn(
        db_->env(), txn_.get(),
        [&](TxnState* st, const View& view) { return put_in(st, view, key, data, op, &made, &filled_key); });
    if (rc != 0) return rc;
    filled_key.armed = false;
    set_position(std::move(made));
    return 0;
  });
}

int CursorImpl::del(uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (is_join_) return EINVAL;
    if (db_->read_only()) return EACCES;
    if (flags != 0) return EINVAL;
    if (!pos_valid_) return EINVAL;
    follow_respreads();
    const Layout& lay = db_->layout();
    rc = run_in_view_txn(
        db_->env(), txn_.get(),
        [&](TxnState* st, const View& view) {
          Entry cur;
          // A second del without a move in between stops here with KDB_KEYEMPTY, because
          // pos_deleted_ is set.
          int rc = current(view, &cur);
          if (rc != 0) return rc;
          if ((rc = delete_entry(st, view, lay, cur)) != 0) return rc;
          // Closes the gap: after record 3 is deleted, 4 becomes 3, 5 becomes 4, and so on.
          if (lay.renumber()) rc = shift_records(st, view, lay, recno_of(cur.k) + 1, -1);
          return rc;
        });
    if (rc != 0) return rc;
    // The position itself stays, so that the next step can start from where the entry was.
    pos_deleted_ = true;
    pos_shifted_ = lay.renumber();
    return 0;
  });
}

// Counts by reading every entry of the key into memory, so the cost grows with the number of
// duplicates. It uses the key alone: rewritten values need no following, and a cursor whose own
// entry was deleted still counts the others.
int CursorImpl::count(uint32_t* countp, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (is_join_ || flags != 0 || countp == nullptr) return EINVAL;
    if (!pos_valid_) return EINVAL;
    ViewGuard g;
    if ((rc = g.open(db_->env()->core(), txn_.get())) != 0) return rc;
    Vec<Entry> all;
    if ((rc = entries_of_key(g.view(), db_->layout(), pos_.k, &all)) != 0) return rc;
    if (all.empty()) return KDB_KEYEMPTY;
    *countp = static_cast<uint32_t>(all.size());
    return 0;
  });
}

int CursorImpl::dup(Cursor** cursorp, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (is_join_ || cursorp == nullptr || (flags & ~KDB_POSITION) != 0) return EINVAL;
    // The new cursor shares the transaction's state but gets an LMDB cursor of its own, so synced_
    // is not copied below.
    auto* c = new CursorImpl(db_, txn_);
    try {
      db_->cursors.insert(c);
    } catch (...) {
      // The cursor was not registered, so it is dropped by its reference; end() would try to erase
      // it from the set.
      c->unref();
      throw;
    }
    if ((flags & KDB_POSITION) != 0) {
      // Brings the position up to date first, so that the copied value and mark agree.
      follow_respreads();
      c->pos_mark_ = pos_mark_;
      c->pos_ = pos_;
      c->pos_valid_ = pos_valid_;
      c->pos_deleted_ = pos_deleted_;
      c->pos_shifted_ = pos_shifted_;
    }
    *cursorp = c;
    return 0;
  });
}

int DbImpl::cursor(Transaction* txn, Cursor** cursorp, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (cursorp == nullptr || flags != 0) return EINVAL;
    TxnState* st = nullptr;
    // Checks the transaction against this environment. st stays null when there is none, and the
    // cursor then reads outside any transaction.
    if ((rc = txn_state_of(txn, env_, &st)) != 0) return rc;
    // The cursor holds a reference to the state itself, so that state lives at least as long as
    // the cursor's reference.
    TxnRef ref = st != nullptr ? static_cast<TxnImpl*>(txn)->state() : TxnRef();
    auto* c = new CursorImpl(this, std::move(ref));
    try {
      // Registered with the database until end() erases it; should the insert throw, the cursor is
      // dropped at once.
      cursors.insert(c);
    } catch (...) {
      c->unref();
      throw;
    }
    *cursorp = c;
    return 0;
  });
}

int DbImpl::join(Cursor** list, Cursor** cursorp, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    return make_join(this, list, cursorp, flags);
  });
}

}  // namespace kestrune::detail
