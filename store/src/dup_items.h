// Unsorted duplicate items: their stored form, and where their data lives.
// An item in the duplicate space is
//   [order:8][form:1][payload]
// kInline:    the payload is the data itself, at most kMaxInlineDup bytes,
//             so that the item keeps within LMDB's limit on sorted-duplicate
//             data (the duplicate space is one sorted-duplicate database).
// kOutOfLine: the payload is an 8-byte slot number; the data lives in the
//             plain space at [tid][key hash:8][slot:8] as
//             [full key size:2][full key][data].
// Data goes out of line exactly when it is longer than kMaxInlineDup, so a
// look-up by data never needs to read the records of items of another size
// class.
//
// A duplicate table keeps nothing else in the plain space, so everything
// that clears a table's prefix in both spaces (remove, truncate, a
// temporary database's close, recovery) takes these records along.
//
// The slot is fixed when the item is made and never depends on the order
// word afterwards: a respread gives items new order words and keeps their
// payloads, so no out-of-line data moves. The first candidate mixes the
// order word with a hash of the data; probing takes the next slot while the
// view holds a record there, whichever key it belongs to, so keys whose
// hashes collide share the slot range without sharing a slot. The key in
// front of the data confirms on every read that the record is the item's
// own. Because the slot follows the data, an item's bytes (its identity for
// cursors) change when its data changes, as an inline item's do.
//
// Conflicts: an item takes its key's duplicate-space conflict key as every
// item does; its record takes its own plain key, which differs between user
// keys unless their 64-bit hashes collide. Large items added under
// different keys by concurrent transactions therefore do not conflict.
#ifndef KESTRUNE_STORE_DUP_ITEMS_H
#define KESTRUNE_STORE_DUP_ITEMS_H

#include "table.h"

namespace kestrune::detail {

constexpr size_t kFormBytes = 1;
constexpr size_t kMaxInlineDup = kMaxMdbKey - kOrderBytes - kFormBytes;
constexpr char kInline = 0;
constexpr char kOutOfLine = 1;

Bytes order_word(uint64_t order);
uint64_t order_of(const Bytes& item);

// A new item, planned against a view before anything is written: its bytes
// and, out of line, the plain-space record that holds its data.
struct PlannedItem {
  Bytes item;
  Bytes record_key;  // empty for an inline item
  Bytes record;
};

// Plans the item of key fk with the given order word and data, choosing a
// free slot in view when the data goes out of line. 0 or an error.
int plan_dup_item(const View& view, const Layout& lay, const Bytes& fk, uint64_t order, std::string_view data,
                  PlannedItem* out);
// Writes a planned item into st's overlay: the item first, so that a
// conflict on the key fails before anything else is taken.
int write_dup_item(TxnState* st, const Layout& lay, const Bytes& fk, const PlannedItem& planned);
// The same item under a new order word: the payload, and so any
// out-of-line record, stays as it is.
Bytes reorder_dup_item(const Bytes& item, uint64_t order);

// True when the item could hold data of the given size (inline items hold
// short data, out-of-line items long data).
bool dup_item_fits(const Bytes& item, size_t size);
// The data of item e of key e.k, read through view when it is out of line
// (into *hold). KDB_RUNRECOVERY for an item or record that is damaged or
// missing.
int dup_item_data(const View& view, const Entry& e, Bytes* hold, std::string_view* out);
// Deletes the out-of-line record of item e, if it has one, in st's overlay.
int free_dup_item(TxnState* st, const Layout& lay, const Entry& e);

}  // namespace kestrune::detail

#endif
