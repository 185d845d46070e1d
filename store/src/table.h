// One open database's layout and the record-level steps that database and
// cursor operations share. A table's records live under its 4-byte table id:
//   btree, hash:            plain space, [tid][key] -> data
//   with KDB_DUPSORT:       duplicate space, [tid][key] -> each data item
//   with KDB_DUP:           duplicate space, [tid][key] -> [order:8][form:1][payload]
//                           and, for data too long to be inline, plain space,
//                           [tid][key hash:8][slot:8] -> [size:2][full key][data]
//   recno, queue:           plain space, [tid][record number, big-endian]
// Unsorted duplicates keep their insertion order through the 8-byte
// big-endian order word in front of each item. Their data has no size limit
// of its own: data that would take an item past LMDB's limit on
// sorted-duplicate data is kept out of line in the otherwise unused plain
// space of the table (dup_items.h tells how).
#ifndef KESTRUNE_STORE_TABLE_H
#define KESTRUNE_STORE_TABLE_H

#include <cstring>

#include "catalog.h"
#include "view.h"

namespace kestrune::detail {

constexpr size_t kOrderBytes = 8;
constexpr size_t kMaxSortedDup = kMaxMdbKey;  // LMDB's limit on sorted duplicate data
static_assert(kMaxUserKey == KDB_MAX_KEY_BYTES && kMaxSortedDup == KDB_MAX_SORTED_DUP_BYTES,
              "the public limits are the ones the store checks");

struct Layout {
  uint32_t tid = 0;
  int type = KDB_UNKNOWN;
  uint32_t flags = 0;
  uint32_t re_len = 0;
  uint32_t re_pad = ' ';
  Bytes lo, hi;  // [lo, hi): the table's keys

  bool dup() const { return (flags & (KDB_DUP | KDB_DUPSORT)) != 0; }
  bool sorted() const { return (flags & KDB_DUPSORT) != 0; }
  bool unsorted() const { return dup() && !sorted(); }
  bool numbered() const { return type == KDB_RECNO || type == KDB_QUEUE; }
  bool renumber() const { return type == KDB_RECNO && (flags & KDB_RENUMBER) != 0; }
  bool fixed() const { return type == KDB_QUEUE || (type == KDB_RECNO && re_len != 0); }
};

void layout_from_meta(const TableMeta& meta, Layout* lay);

// The bytes of a record the caller passed in.
inline std::string_view datum_view(const Datum* d) {
  if (d == nullptr || d->data == nullptr) return {};
  return std::string_view(static_cast<const char*>(d->data), d->size);
}
// 0, or EINVAL for unknown record flag bits or MALLOC with USERMEM.
inline int check_datum(const Datum* d) {
  if (d == nullptr) return EINVAL;
  if ((d->flags & ~(KDB_DBT_USERMEM | KDB_DBT_MALLOC | KDB_DBT_PARTIAL)) != 0) return EINVAL;
  if ((d->flags & KDB_DBT_USERMEM) != 0 && (d->flags & KDB_DBT_MALLOC) != 0) return EINVAL;
  if (d->data == nullptr && d->size != 0) return EINVAL;
  return 0;
}

// The stored key for a user key: EINVAL for a record number that is not
// 4 bytes or is 0, and for a key over the limit (reported on env's stream).
int full_key(EnvImpl* env, const Layout& lay, const Datum* key, Bytes* out);
// full_key into a buffer of the caller's, for a lookup that needs no copy
// of its own: the stored key, whose bytes live in *room.
struct KeyRoom {
  char bytes[kMaxMdbKey];
  size_t size = 0;
  std::string_view view() const { return std::string_view(bytes, size); }
};
int full_key_in(EnvImpl* env, const Layout& lay, const Datum* key, KeyRoom* room);
Bytes recno_key(const Layout& lay, uint32_t recno);
uint32_t recno_of(const Bytes& full_key);
// The user's view of an entry.
Bytes user_key(const Layout& lay, const Entry& e);
// The same without a copy: into e's key, or for a record number into
// number, which must outlive the result.
std::string_view user_key_view(const Layout& lay, const Entry& e, char (&number)[4]);
// The user's data of an entry, read through view (into *hold) when it is an
// unsorted duplicate kept out of line. 0 or an error.
int entry_data(const View& view, const Layout& lay, const Entry& e, Bytes* hold, std::string_view* out);

// Points d at a copy of bytes in buf. The buffer only grows, so that a
// walk over records of like sizes copies without allocating; its size may
// pass the result's. Throws std::bad_alloc with d unchanged.
inline void fill_into_buffer(Datum* d, std::string_view bytes, Bytes* buf) {
  if (buf->size() < bytes.size()) buf->resize(bytes.size());
  if (!bytes.empty()) std::memmove(buf->data(), bytes.data(), bytes.size());
  d->data = buf->data();
  d->size = static_cast<uint32_t>(bytes.size());
}
// fill_datum for a record with flags.
int fill_flagged_datum(Datum* d, std::string_view bytes, Bytes* buf);
// Fills the caller's record with bytes per its flags: partial window,
// malloc'd memory, user memory (ENOMEM with size set when it is short), or
// the handle's buffer buf.
inline int fill_datum(Datum* d, std::string_view bytes, Bytes* buf) {
  if (d->flags != 0) return fill_flagged_datum(d, bytes, buf);
  fill_into_buffer(d, bytes, buf);
  return 0;
}
// Takes back what fill_datum put into a caller's record when the operation
// fails after it: the block it allocated, and the pointer and size the
// caller had. Set armed once the record is filled; while armed, the record
// is restored on the way out (a later failure, or an allocation failure
// unwinding), so clear armed once the operation has succeeded.
struct FilledDatum {
  explicit FilledDatum(Datum* d) : d(d), old_data(d->data), old_size(d->size) {}
  FilledDatum(const FilledDatum&) = delete;
  FilledDatum& operator=(const FilledDatum&) = delete;
  ~FilledDatum() {
    if (armed) undo();
  }
  void undo() {
    if ((d->flags & KDB_DBT_MALLOC) != 0 && d->data != old_data) __os_free(d->data, d->size);
    d->data = old_data;
    d->size = old_size;
  }

  Datum* d;
  void* old_data;
  uint32_t old_size;
  bool armed = false;
};

// fill_pair for records of which one has flags.
int fill_flagged_pair(Datum* key, std::string_view kbytes, Bytes* kbuf, Datum* data, std::string_view dbytes,
                      Bytes* dbuf);
// Fills data then key; on failure neither keeps a block of ours, nor
// anything of the records changed.
inline int fill_pair(Datum* key, std::string_view kbytes, Bytes* kbuf, Datum* data, std::string_view dbytes,
                     Bytes* dbuf) {
  if ((key->flags | data->flags) != 0) return fill_flagged_pair(key, kbytes, kbuf, data, dbytes, dbuf);
  // Both buffers grown first, so that nothing fails once a record is filled.
  if (kbuf->size() < kbytes.size()) kbuf->resize(kbytes.size());
  if (dbuf->size() < dbytes.size()) dbuf->resize(dbytes.size());
  fill_into_buffer(data, dbytes, dbuf);
  fill_into_buffer(key, kbytes, kbuf);
  return 0;
}

// The value to store for a put of data over old (null: no record yet):
// partial replacement, fixed-length checks and padding, size limits.
int compose_value(EnvImpl* env, const Layout& lay, const Datum* data, const Bytes* old, Bytes* out);

// Writes into the transaction's overlay, taking the conflict key first.
int write_main(TxnState* st, const Layout& lay, const Bytes& k, const Bytes* value);  // null value: delete
// write_main of a value that moves into the overlay when the write
// succeeds (*value is then left valid but unspecified).
int write_main_moving(TxnState* st, const Layout& lay, const Bytes& k, Bytes* value);
int write_dup(TxnState* st, const Layout& lay, const Bytes& k, const Bytes& v, bool present);

// First entry of key fk (its first duplicate). 0 or KDB_NOTFOUND.
int first_of_key(const View& view, const Layout& lay, const Bytes& fk, Entry* out);
// The entry holding exactly (fk, user data). 0 or KDB_NOTFOUND.
int find_pair(const View& view, const Layout& lay, const Bytes& fk, std::string_view data, Entry* out);
// Every entry of key fk.
int entries_of_key(const View& view, const Layout& lay, const Bytes& fk, Vec<Entry>* out);
// Seeks within the table.
int table_seek(const View& view, const Layout& lay, const Entry& target, Dir dir, Entry* out);
// Deletes one entry (with its out-of-line data) / every entry of fk.
// KDB_NOTFOUND when there was none.
int delete_entry(TxnState* st, const View& view, const Layout& lay, const Entry& e);
int delete_key(TxnState* st, const View& view, const Layout& lay, const Bytes& fk);
// Adds an unsorted duplicate of fk next to anchor (before or after it), or
// first/last when anchor is null. Stores the new entry in *made.
enum class Place { kFirst, kLast, kBefore, kAfter };
int add_unsorted(TxnState* st, const View& view, const Layout& lay, const Bytes& fk, std::string_view data,
                 Place place, const Entry* anchor, Entry* made);
// Replaces the data of unsorted duplicate cur, which keeps its place.
// Stores the new entry in *made.
int rewrite_unsorted(TxnState* st, const View& view, const Layout& lay, const Entry& cur, std::string_view data,
                     Entry* made);
// Where an entry value v of a key stands after the rewrite r of that key:
// its new value, or for an entry the rewrite did not hold (deleted), a
// place just after the entry that preceded it, so that steps from there
// go on as before.
Bytes follow_respread(const Respread& r, const Bytes& v);
// KDB_KEYEMPTY for a missing record numbered below the end of a recno or
// queue table (deleted or never written), else KDB_NOTFOUND.
int missing_record(const View& view, const Layout& lay, const Bytes& fk);
// Highest record number present, 0 when none.
int last_recno(const View& view, const Layout& lay, uint32_t* recno);
// The next number a queue hands out on append (stored beside the table).
int queue_next(const View& view, const Layout& lay, uint32_t* next);
int queue_set_next(TxnState* st, const Layout& lay, uint32_t next);
// Moves every record numbered from..last by delta (+1 or -1).
int shift_records(TxnState* st, const View& view, const Layout& lay, uint32_t from, int delta);

}  // namespace kestrune::detail

#endif
