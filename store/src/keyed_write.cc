// The keyed put shared by database and cursor handles.
#include "keyed_write.h"

namespace kestrune::detail {

namespace {

// A queue hands out numbers above every record it holds.
int queue_cover(TxnState* st, const View& view, const Layout& lay, const Bytes& fk) {
  uint32_t next = 0, n = recno_of(fk);
  int rc = queue_next(view, lay, &next);
  if (rc != 0) return rc;
  if (n < next) return 0;
  return queue_set_next(st, lay, n == UINT32_MAX ? n : n + 1);
}

}  // namespace

int put_keyed(TxnState* st, const View& view, EnvImpl* env, const Layout& lay, const Datum* key, const Datum* data,
              uint32_t op, Place place, Entry* made) {
  // The value is composed in room an ended transaction's write left.
  Bytes fk, value = pooled_value(st->env);
  int rc = full_key(env, lay, key, &fk);
  if (rc != 0) return rc;
  // The record in place matters only to a put that must not overwrite it
  // and to a partial put, which writes into it.
  const bool partial = !lay.dup() && (data->flags & KDB_DBT_PARTIAL) != 0;
  Entry first;
  bool exists = false;
  if (op == KDB_NOOVERWRITE || partial) {
    rc = first_of_key(view, lay, fk, &first);
    if (rc != 0 && rc != KDB_NOTFOUND) return rc;
    exists = rc == 0;
    if (exists && op == KDB_NOOVERWRITE) return KDB_KEYEXIST;
  }
  if (!lay.dup()) {
    if ((rc = compose_value(env, lay, data, exists ? &first.v : nullptr, &value)) != 0) return rc;
    if (lay.type == KDB_QUEUE && (rc = queue_cover(st, view, lay, fk)) != 0) return rc;
    if ((rc = write_main_moving(st, lay, fk, &value)) != 0) return rc;
    // A plain record is known by its key alone: the value went to the
    // overlay.
    *made = Entry{std::move(fk), Bytes()};
    return 0;
  }
  if ((rc = compose_value(env, lay, data, nullptr, &value)) != 0) return rc;
  if (!lay.sorted()) return add_unsorted(st, view, lay, fk, view_of(value), place, nullptr, made);
  Entry same;
  rc = find_pair(view, lay, fk, view_of(value), &same);
  if (rc == 0) {
    if (op == KDB_NODUPDATA) return KDB_KEYEXIST;
    *made = std::move(same);
    return 0;
  }
  if (rc != KDB_NOTFOUND) return rc;
  if ((rc = write_dup(st, lay, fk, value, true)) != 0) return rc;
  *made = Entry{std::move(fk), std::move(value)};
  return 0;
}

}  // namespace kestrune::detail
