// Catalog records and table removal.
#include "catalog.h"

namespace kestrune::detail {
namespace {

// Stores and finds the catalog's records in the plain LMDB database, working inside the caller's
// transaction. Each kind of record has its own key letter: 'V' the format version, 'T' the next
// table id, 'N' a named database, 'M' a table's own record, 'X' the mark of a temporary table.
// catalog_init plants the version and the counter, and catalog_new_tid fails without that counter.
// Prefix deletes and the check both gather their keys through keys_with_prefix first and act on
// them afterwards. A failure partway leaves the earlier writes in the transaction, so the caller
// has to abort it.
Bytes encode_meta(const TableMeta& m) {
  const uint32_t words[kMetaWords] = {m.tid,      m.type,      m.flags,     m.pagesize,  m.re_len,  m.re_pad,
                                      m.re_delim, m.bt_minkey, m.bt_maxkey, m.h_ffactor, m.h_nelem, m.lorder};
  Bytes out(kMetaWords * 4, '\0');
  for (size_t i = 0; i < kMetaWords; ++i) put_le32(out.data() + 4 * i, words[i]);
  return out;
}

bool decode_meta(std::string_view v, TableMeta* m) {
  // The length must be exact, 12 words of 4 bytes or 48 in all, before any word is read.
  if (v.size() != kMetaWords * 4) return false;
  uint32_t w[kMetaWords];
  for (size_t i = 0; i < kMetaWords; ++i) w[i] = get_le32(v.data() + 4 * i);
  *m = TableMeta{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11]};
  // Id 0 is refused because catalog_new_tid hands out none below 1.
  return m->tid != 0 && m->type >= KDB_BTREE && m->type <= KDB_QUEUE;
}

int put_u32(MDB_txn* w, MDB_dbi dbi, const Bytes& key, uint32_t v) {
  char b[4];
  put_le32(b, v);
  MDB_val k = mval(view_of(key)), d{4, b};
  return map_mdb_error(mdb_put(w, dbi, &k, &d, 0));
}

// Keys of every record starting with prefix, collected first so that the
// deletes never walk a cursor over what they delete.
int keys_with_prefix(MDB_txn* t, MDB_dbi dbi, const Bytes& prefix, Vec<Bytes>* out) {
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(t, dbi, &c);
  if (rc != 0) return map_mdb_error(rc);
  MDB_val k = mval(view_of(prefix)), d;
  // The cursor lands on the first key at or above prefix. Keys are sorted, so the first one that
  // does not begin with prefix ends the run.
  rc = mdb_cursor_get(c, &k, &d, MDB_SET_RANGE);
  try {
    while (rc == 0 && sview(k).substr(0, prefix.size()) == view_of(prefix)) {
      out->push_back(to_bytes(sview(k)));
      // Skipping duplicates lists a key once however many values it has in the duplicates
      // database.
      rc = mdb_cursor_get(c, &k, &d, MDB_NEXT_NODUP);
    }
  } catch (...) {
    // Copying a key can throw for want of memory, and the cursor must still be closed.
    mdb_cursor_close(c);
    throw;
  }
  mdb_cursor_close(c);
  return rc == MDB_NOTFOUND ? 0 : map_mdb_error(rc);
}

}  // namespace

// The zero byte closes the file name, so the key of file "a" is no prefix of a key of file "ab".
// With a null sub the key stops there, which makes it a prefix of the keys of all the file's
// databases. The 's' keeps an empty sub-name apart from a null one.
int catalog_name_key(const char* file, const char* sub, Bytes* key) {
  std::string_view f(file), s(sub != nullptr ? sub : "");
  if (f.size() + s.size() > kMaxNames) return EINVAL;
  Bytes rest = to_bytes(f);
  rest.push_back('\0');
  if (sub != nullptr) {
    rest.push_back('s');
    rest.append(s.data(), s.size());
  }
  *key = sys_key('N', view_of(rest));
  return 0;
}

int catalog_init(MDB_txn* w, MDB_dbi main, bool create) {
  Bytes vkey = sys_key('V', {});
  MDB_val k = mval(view_of(vkey)), d;
  int rc = mdb_get(w, main, &k, &d);
  if (rc == MDB_NOTFOUND) {
    if (!create) return ENOENT;
    if ((rc = put_u32(w, main, vkey, kFormatVersion)) != 0) return rc;
    // Counting starts at 1, which keeps 0 free as the id of no table.
    return put_u32(w, main, sys_key('T', {}), 1);
  }
  if (rc != 0) return map_mdb_error(rc);
  if (d.mv_size != 4 || get_le32(static_cast<const char*>(d.mv_data)) != kFormatVersion) return KDB_OLD_VERSION;
  return 0;
}

int catalog_find(MDB_txn* t, MDB_dbi main, const Bytes& name_key, TableMeta* meta) {
  MDB_val k = mval(view_of(name_key)), d;
  int rc = mdb_get(t, main, &k, &d);
  if (rc != 0) return map_mdb_error(rc);
  // A record that exists but does not decode is reported as damage, not as missing.
  return decode_meta(sview(d), meta) ? 0 : KDB_RUNRECOVERY;
}

int catalog_put(MDB_txn* w, MDB_dbi main, const Bytes& name_key, const TableMeta& meta) {
  Bytes enc = encode_meta(meta);
  MDB_val k = mval(view_of(name_key)), d = mval(view_of(enc));
  return map_mdb_error(mdb_put(w, main, &k, &d, 0));
}

Bytes catalog_meta_record(const TableMeta& meta) { return encode_meta(meta); }

Bytes catalog_tid_counter_key() { return sys_key('T', {}); }

int catalog_new_tid(MDB_txn* w, MDB_dbi main, uint32_t* tid) {
  Bytes tkey = sys_key('T', {});
  MDB_val k = mval(view_of(tkey)), d;
  int rc = mdb_get(w, main, &k, &d);
  if (rc != 0) return map_mdb_error(rc);
  if (d.mv_size != 4) return KDB_RUNRECOVERY;
  // The counter is copied out before put_u32, since LMDB's pointer into the page does not outlast
  // a write.
  uint32_t next = get_le32(static_cast<const char*>(d.mv_data));
  // UINT32_MAX is not handed out, because the counter stored after it would wrap to 0.
  if (next == 0 || next == UINT32_MAX) return ENOSPC;
  if ((rc = put_u32(w, main, tkey, next + 1)) != 0) return rc;
  *tid = next;
  return 0;
}

int catalog_matches(MDB_txn* t, MDB_dbi main, const char* file, const char* sub, Vec<Bytes>* keys) {
  Bytes key;
  int rc = catalog_name_key(file, sub, &key);
  if (rc != 0) return rc;
  if (sub != nullptr) {
    // Reading the record proves that the database exists and that its record decodes. The branch
    // for a whole file below lists keys without decoding them.
    TableMeta m;
    rc = catalog_find(t, main, key, &m);
    if (rc != 0) return rc == KDB_NOTFOUND ? ENOENT : rc;
    keys->push_back(std::move(key));
    return 0;
  }
  rc = keys_with_prefix(t, main, key, keys);
  if (rc == 0 && keys->empty()) return ENOENT;
  return rc;
}

int catalog_del(MDB_txn* w, MDB_dbi main, const Bytes& name_key) {
  MDB_val k = mval(view_of(name_key));
  return map_mdb_error(mdb_del(w, main, &k, nullptr));
}

int delete_prefix(MDB_txn* w, MDB_dbi dbi, const Bytes& prefix) {
  Vec<Bytes> keys;
  int rc = keys_with_prefix(w, dbi, prefix, &keys);
  if (rc != 0) return rc;
  for (const Bytes& key : keys) {
    MDB_val k = mval(view_of(key));
    // A null data pointer makes LMDB drop the key together with all its duplicates.
    rc = mdb_del(w, dbi, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return map_mdb_error(rc);
  }
  return 0;
}

Bytes table_meta_key(uint32_t tid) { return sys_tid_key('M', tid); }

int table_clear(MDB_txn* w, MDB_dbi main, MDB_dbi dups, uint32_t tid) {
  Bytes prefix = table_prefix(tid);
  for (MDB_dbi dbi : {main, dups}) {
    if (int rc = delete_prefix(w, dbi, prefix); rc != 0) return rc;
  }
  MDB_val mk;
  // The table's own record lies under a system key, outside the prefix just cleared. Having none
  // counts as success.
  Bytes meta_key = table_meta_key(tid);
  mk = mval(view_of(meta_key));
  int rc = mdb_del(w, main, &mk, nullptr);
  return rc == MDB_NOTFOUND ? 0 : map_mdb_error(rc);
}

int temp_mark(MDB_txn* w, MDB_dbi main, uint32_t tid, bool on) {
  Bytes key = sys_tid_key('X', tid);
  // The mark is the key alone, with an empty value. Removing a mark that is not there succeeds.
  MDB_val k = mval(view_of(key)), d{0, nullptr};
  int rc = on ? mdb_put(w, main, &k, &d, 0) : mdb_del(w, main, &k, nullptr);
  return rc == MDB_NOTFOUND ? 0 : map_mdb_error(rc);
}

int catalog_check(MDB_txn* w, MDB_dbi main, MDB_dbi dups, bool clean_temps, CatalogReport* report) {
  Vec<Bytes> names;
  int rc = keys_with_prefix(w, main, sys_key('N', {}), &names);
  if (rc != 0) return rc;
  for (const Bytes& name : names) {
    TableMeta m;
    // The key was listed in this same transaction, so not finding it now means damage.
    if ((rc = catalog_find(w, main, name, &m)) != 0) return rc == KDB_NOTFOUND ? KDB_RUNRECOVERY : rc;
    ++report->databases;
  }
  if (!clean_temps) return 0;
  Vec<Bytes> temps;
  if ((rc = keys_with_prefix(w, main, sys_key('X', {}), &temps)) != 0) return rc;
  for (const Bytes& t : temps) {
    // After the prefix come the letter and a 4-byte id, and the length is checked before the id is
    // read.
    if (t.size() != kPrefix + 5) return KDB_RUNRECOVERY;
    uint32_t tid = get_be32(t.data() + kPrefix + 1);
    // The id in the mark is what leads to the table's records, so they go first and the mark after
    // them.
    if ((rc = table_clear(w, main, dups, tid)) != 0) return rc;
    if ((rc = temp_mark(w, main, tid, false)) != 0) return rc;
    ++report->temporaries_removed;
  }
  return 0;
}

}  // namespace kestrune::detail
