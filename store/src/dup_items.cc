// Unsorted duplicate items and their out-of-line records.
#include "dup_items.h"

namespace kestrune::detail {
namespace {

constexpr size_t kSlotBytes = 8;
constexpr size_t kKeySizeBytes = 2;

// Stored on disk, so it must never change: 64-bit FNV-1a.
uint64_t stable_hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Spreads order words that differ in a few low bits over the slot range.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The most significant byte goes first so that bytewise comparison, LMDB's default order for
// duplicates, agrees with numeric order: 255 ends in 00 ff and sorts before 256, which ends in 01
// 00.
void put_be64(char* p, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * (7 - i)));
}
uint64_t get_be64(const char* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The plain-space key of slot `slot` of key fk, in fk's table.
Bytes record_key(const Bytes& fk, uint64_t slot) {
  // The hash covers the whole of fk, prefix included, while the copied prefix keeps the record
  // inside fk's own table. The copy reads kPrefix bytes, so fk must be at least that long.
  Bytes k(kPrefix + 16, '\0');
  std::memcpy(k.data(), fk.data(), kPrefix);
  put_be64(k.data() + kPrefix, stable_hash(view_of(fk)));
  put_be64(k.data() + kPrefix + 8, slot);
  return k;
}

bool out_of_line(std::string_view item) {
  // The exact length is tested before the form byte is read, and it also guarantees that slot_of
  // has its eight bytes.
  return item.size() == kOrderBytes + kFormBytes + kSlotBytes && item[kOrderBytes] == kOutOfLine;
}

uint64_t slot_of(std::string_view item) { return get_be64(item.data() + kOrderBytes + kFormBytes); }

}  // namespace

Bytes order_word(uint64_t order) {
  Bytes w(kOrderBytes, '\0');
  put_be64(w.data(), order);
  return w;
}

uint64_t order_of(const Bytes& item) {
  uint64_t o = 0;
  for (size_t i = 0; i < kOrderBytes && i < item.size(); ++i) o = (o << 8) | static_cast<unsigned char>(item[i]);
  return o;
}

int plan_dup_item(const View& view, const Layout&, const Bytes& fk, uint64_t order, std::string_view data,
                  PlannedItem* out) {
  out->item = order_word(order);
  // An empty record_key is what tells write_dup_item that the item is inline, so a reused *out
  // must not keep an earlier one.
  out->record_key.clear();
  out->record.clear();
  if (data.size() <= kMaxInlineDup) {
    out->item.push_back(kInline);
    out->item.append(data.data(), data.size());
    return 0;
  }
  // The view holds finitely many records, so probing ends.
  uint64_t slot = mix(order ^ stable_hash(data));
  Bytes key, existing;
  // Not found is the way out that succeeds: with slots s and s+1 taken, the loop ends with slot
  // s+2 and its key. The counter is unsigned, so probing past the largest slot goes on at 0.
  for (;; ++slot) {
    key = record_key(fk, slot);
    int rc = view_get(view, key, &existing);
    if (rc == KDB_NOTFOUND) break;
    if (rc != 0) return rc;
  }
  out->item.push_back(kOutOfLine);
  char s[kSlotBytes];
  put_be64(s, slot);
  out->item.append(s, kSlotBytes);
  out->record_key = std::move(key);
  out->record.reserve(kKeySizeBytes + fk.size() + data.size());
  // The key size is stored low byte first, unlike the order word and slot. A 300-byte key gives
  // 0x2c then 0x01, which dup_item_data reads back as 0x2c + 256. Two bytes limit fk to 65535
  // bytes.
  out->record.push_back(static_cast<char>(fk.size() & 0xff));
  out->record.push_back(static_cast<char>(fk.size() >> 8));
  out->record.append(fk);
  out->record.append(data.data(), data.size());
  return 0;
}

int write_dup_item(TxnState* st, const Layout& lay, const Bytes& fk, const PlannedItem& planned) {
  int rc = write_dup(st, lay, fk, planned.item, true);
  if (rc != 0 || planned.record_key.empty()) return rc;
  return write_main(st, lay, planned.record_key, &planned.record);
}

Bytes reorder_dup_item(const Bytes& item, uint64_t order) {
  Bytes out = order_word(order);
  // Copying starts at the form byte; an item with nothing after its order word yields just the new
  // order word.
  if (item.size() > kOrderBytes) out.append(item, kOrderBytes, Bytes::npos);
  return out;
}

// Compares two yes/no answers: an inline item asked about kMaxInlineDup bytes gives false == false
// and fits, and one byte more gives false == true and does not.
bool dup_item_fits(const Bytes& item, size_t size) { return out_of_line(view_of(item)) == (size > kMaxInlineDup); }

// On success *out points into e.v for an inline item and into *hold otherwise, so both must
// outlive its use.
int dup_item_data(const View& view, const Entry& e, Bytes* hold, std::string_view* out) {
  std::string_view item = view_of(e.v);
  if (item.size() < kOrderBytes + kFormBytes) return KDB_RUNRECOVERY;
  if (item[kOrderBytes] == kInline) {
    *out = item.substr(kOrderBytes + kFormBytes);
    return 0;
  }
  if (!out_of_line(item)) return KDB_RUNRECOVERY;
  int rc = view_get(view, record_key(e.k, slot_of(item)), hold);
  // The item promised a record, so its absence is damage; passing on KDB_NOTFOUND would look like
  // an ordinary failed look-up.
  if (rc == KDB_NOTFOUND) return KDB_RUNRECOVERY;
  if (rc != 0) return rc;
  std::string_view rec = view_of(*hold);
  if (rec.size() < kKeySizeBytes) return KDB_RUNRECOVERY;
  size_t ksize = static_cast<unsigned char>(rec[0]) | (size_t{static_cast<unsigned char>(rec[1])} << 8);
  // The length is checked first because substr throws when it starts beyond the end.
  if (rec.size() < kKeySizeBytes + ksize || rec.substr(kKeySizeBytes, ksize) != view_of(e.k)) return KDB_RUNRECOVERY;
  *out = rec.substr(kKeySizeBytes + ksize);
  return 0;
}

int free_dup_item(TxnState* st, const Layout& lay, const Entry& e) {
  std::string_view item = view_of(e.v);
  if (!out_of_line(item)) return 0;
  return write_main(st, lay, record_key(e.k, slot_of(item)), nullptr);
}

}  // namespace kestrune::detail
