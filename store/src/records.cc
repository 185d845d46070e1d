// Record operations of a database handle: get, put, del, key range.

#include "database.h"
#include "keyed_write.h"
#include "single_txn.h"

namespace kestrune::detail {

// Takes one of three routes: KDB_CONSUME reads and deletes the queue's first record in a
// transaction; a keyed read of a table without duplicates copies straight from the snapshot;
// KDB_GET_BOTH and tables with duplicates look up an Entry first.
int DbImpl::get(Transaction* txn, Datum* key, Datum* data, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    uint32_t op = flags & KDB_OPMASK;
    if ((flags & ~(KDB_OPMASK | KDB_RMW)) != 0) return EINVAL;
    if ((rc = check_datum(key)) != 0 || (rc = check_datum(data)) != 0) return rc;
    TxnState* st = nullptr;
    if ((rc = txn_state_of(txn, env_, &st)) != 0) return rc;
    if (op == KDB_CONSUME) {
      if (lay_.type != KDB_QUEUE) return EINVAL;
      if (rdonly_) return EACCES;
      // Armed once the copies are made and disarmed only when the whole run returns 0, so a delete
      // or commit that fails after the fill leaves both still armed.
      FilledDatum filled_key(key), filled_data(data);
      rc = run_in_view_txn(
          env_, st,
          [&](TxnState* t, const View& view) {
            Entry e;
            // Seeking at or after the table's lowest key finds the record with the smallest
            // number, the head of the queue.
            int rc = table_seek(view, lay_, Entry{lay_.lo, Bytes()}, Dir::kGE, &e);
            if (rc != 0) return rc;
            // The copy first, so that a key or data without room for the
            // record leaves it in the queue.
            if ((rc = fill_pair(key, view_of(user_key(lay_, e)), &kbuf, data, view_of(e.v), &dbuf)) != 0) return rc;
            filled_key.armed = filled_data.armed = true;
            return delete_entry(t, view, lay_, e);
          });
      if (rc == 0) filled_key.armed = filled_data.armed = false;
      return rc;
    }
    if (op != 0 && op != KDB_GET_BOTH && op != KDB_SET_RECNO) return EINVAL;
    if (op == KDB_SET_RECNO && !lay_.numbered()) return EINVAL;
    ViewGuard g;
    if (op != KDB_GET_BOTH && !lay_.dup()) {
      // The common read, copied once: from the snapshot into the result.
      KeyRoom fk;
      if ((rc = full_key_in(env_, lay_, key, &fk)) != 0) return rc;
      if (st == nullptr) {
        // Through the kept snapshot while it is fresh: one LMDB lookup.
        EnvCore* core = env_->core();
        // Has to cover the lookup and the copy, since d points into the map. It ends with this
        // block, before open_kept below, because a snapshot to keep may only be taken outside
        // every MapUse.
        MapUse use;
        if (MDB_txn* snap = kept.fresh(core)) {
          MDB_val k = mval(fk.view()), d;
          rc = mdb_get(snap, core->main_dbi, &k, &d);
          if (rc == 0) return fill_datum(data, sview(d), &dbuf);
          // A miss is not answered here: it falls through to the view below, which missing_record
          // needs to choose the error for an absent record.
          if (rc != MDB_NOTFOUND) return map_mdb_error(rc);
        }
      }
      rc = st != nullptr ? g.open(env_->core(), st) : g.open_kept(env_->core_ref(), &kept);
      if (rc != 0) return rc;
      std::string_view bytes;
      rc = view_get_ref(g.view(), fk.view(), &bytes);
      if (rc == KDB_NOTFOUND) rc = missing_record(g.view(), lay_, to_bytes(fk.view()));
      return rc != 0 ? rc : fill_datum(data, bytes, &dbuf);
    }
    Bytes fk;
    if ((rc = full_key(env_, lay_, key, &fk)) != 0) return rc;
    rc = st != nullptr ? g.open(env_->core(), st) : g.open_kept(env_->core_ref(), &kept);
    if (rc != 0) return rc;
    Entry e;
    // With KDB_GET_BOTH data is input as well as output: its bytes select the pair, and the pair
    // found is then copied back into it.
    rc = op == KDB_GET_BOTH ? find_pair(g.view(), lay_, fk, datum_view(data), &e) : first_of_key(g.view(), lay_, fk, &e);
    if (rc == KDB_NOTFOUND && op != KDB_GET_BOTH) rc = missing_record(g.view(), lay_, fk);
    if (rc != 0) return rc;
    Bytes hold;
    std::string_view bytes;
    if ((rc = entry_data(g.view(), lay_, e, &hold, &bytes)) != 0) return rc;
    return fill_datum(data, bytes, &dbuf);
  });
}

// Plain whole-record puts run write-only; appends and every other put get a view to read through.
// Only an append writes to the caller's key.
int DbImpl::put(Transaction* txn, Datum* key, Datum* data, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (rdonly_) return EACCES;
    uint32_t op = flags & KDB_OPMASK;
    if ((flags & ~KDB_OPMASK) != 0) return EINVAL;
    if (op != 0 && op != KDB_APPEND && op != KDB_NOOVERWRITE && op != KDB_NODUPDATA) return EINVAL;
    if (op == KDB_APPEND && !lay_.numbered()) return EINVAL;
    if (op == KDB_NODUPDATA && !lay_.sorted()) return EINVAL;
    if ((rc = check_datum(key)) != 0 || (rc = check_datum(data)) != 0) return rc;
    // A sorted duplicate is found by its whole value, and put_keyed looks up no old record to
    // merge into when a table takes duplicates.
    if (lay_.sorted() && (data->flags & KDB_DBT_PARTIAL) != 0) return EINVAL;
    TxnState* st = nullptr;
    if ((rc = txn_state_of(txn, env_, &st)) != 0) return rc;
    FilledDatum filled(key);
    // A plain record written whole reads nothing first (put_keyed).
    if (op == 0 && !lay_.dup() && lay_.type != KDB_QUEUE && (data->flags & KDB_DBT_PARTIAL) == 0) {
      // Queues stay out of this route because put_keyed reads their counter through the view, and
      // partial data because it needs the old value.
      return run_in_write_only_txn(env_, st, [&](TxnState* t, const View& view) {
        Entry made;
        return put_keyed(t, view, env_, lay_, key, data, op, Place::kLast, &made);
      });
    }
    rc = run_in_view_txn(
        env_, st,
        [&](TxnState* t, const View& view) {
          if (op == KDB_APPEND) {
            int rc = 0;
            Bytes fk, value;
            uint32_t next = 0;
            if (lay_.type == KDB_QUEUE) {
              rc = queue_next(view, lay_, &next);
            } else {
              // Other numbered tables keep no counter here: the number follows the last record
              // present, so a last record of 7 gives 8.
              rc = last_recno(view, lay_, &next);
              ++next;
            }
            if (rc != 0) return rc;
            // Zero means the increment wrapped past UINT32_MAX. UINT32_MAX itself is refused too,
            // as a queue's next + 1 would wrap to 0; a keyed put of that number leaves the counter
            // there, and later appends end here. The highest number an append hands out is
            // therefore 4294967294.
            if (next == 0 || next == UINT32_MAX) return ENOSPC;
            fk = recno_key(lay_, next);
            if ((rc = compose_value(env_, lay_, data, nullptr, &value)) != 0) return rc;
            // The number goes back in the key before anything is written, so
            // that a key without room for it leaves the transaction as it was.
            if ((rc = fill_datum(key, std::string_view(reinterpret_cast<const char*>(&next), 4), &kbuf)) != 0) {
              return rc;
            }
            // From here the key holds a number whose record is not yet stored; only a run that
            // returns 0 disarms it.
            filled.armed = true;
            // The queue's counter first: it is the key two appenders contend for.
            if (lay_.type == KDB_QUEUE && (rc = queue_set_next(t, lay_, next + 1)) != 0) return rc;
            return write_main(t, lay_, fk, &value);
          }
          Entry made;
          return put_keyed(t, view, env_, lay_, key, data, op, Place::kLast, &made);
        });
    if (rc == 0) filled.armed = false;
    return rc;
  });
}

int DbImpl::del(Transaction* txn, Datum* key, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (rdonly_) return EACCES;
    if (flags != 0) return EINVAL;
    TxnState* st = nullptr;
    if ((rc = txn_state_of(txn, env_, &st)) != 0) return rc;
    Bytes fk;
    if ((rc = full_key(env_, lay_, key, &fk)) != 0) return rc;
    return run_in_view_txn(
        env_, st,
        [&](TxnState* t, const View& view) {
          int rc = delete_key(t, view, lay_, fk);
          if (rc == KDB_NOTFOUND) return missing_record(view, lay_, fk);
          // Closes the gap in the same transaction: deleting record 3 moves 4 to 3, 5 to 4 and so
          // on.
          if (rc == 0 && lay_.renumber()) rc = shift_records(t, view, lay_, recno_of(fk) + 1, -1);
          return rc;
        });
  });
}

// Walks the whole table and counts entries on each side of the key, so the fractions are exact for
// the view but the cost grows with the table.
int DbImpl::key_range(Transaction* txn, Datum* key, KeyRange* range, uint32_t flags) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (flags != 0 || range == nullptr) return EINVAL;
    TxnState* st = nullptr;
    if ((rc = txn_state_of(txn, env_, &st)) != 0) return rc;
    Bytes fk;
    if ((rc = full_key(env_, lay_, key, &fk)) != 0) return rc;
    ViewGuard g;
    if ((rc = g.open(env_->core(), st)) != 0) return rc;
    uint64_t less = 0, equal = 0, greater = 0;
    Entry e;
    rc = table_seek(g.view(), lay_, Entry{lay_.lo, Bytes()}, Dir::kGE, &e);
    while (rc == 0) {
      // Bytes compares as unsigned chars, which matches LMDB's default key order.
      int c = e.k.compare(fk);
      (c < 0 ? less : c == 0 ? equal : greater) += 1;
      rc = table_seek(g.view(), lay_, e, Dir::kGT, &e);
    }
    // KDB_NOTFOUND is the normal end of the walk; any other error returns with range untouched.
    if (rc != KDB_NOTFOUND) return rc;
    double total = static_cast<double>(less + equal + greater);
    // An empty table gets a fixed answer, as dividing by a zero total would give NaN.
    if (total == 0) {
      *range = KeyRange{0.0, 0.0, 1.0};
      return 0;
    }
    // With 3 entries below the key, 1 equal and 6 above, this gives 0.3, 0.1 and 0.6.
    range->less = static_cast<double>(less) / total;
    range->equal = static_cast<double>(equal) / total;
    range->greater = 1.0 - range->less - range->equal;
    return 0;
  });
}

}  // namespace kestrune::detail
