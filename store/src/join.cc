// Join cursors: the primary keys found in every listed cursor's current
// duplicate set. The join cursor holds a reference on each listed cursor;
// a listed cursor that has been closed, or whose transaction has ended,
// makes the join answer EINVAL.
#include <algorithm>
#include <utility>

#include "database.h"

namespace kestrune::detail {
namespace {

class JoinCursor final : public CursorImpl {
 public:
  JoinCursor(DbImpl* db, Vec<CursorImpl*> parts) : CursorImpl(db, TxnRef()), parts_(std::move(parts)) {
    is_join_ = true;
  }

 protected:
  int get_join(Datum* key, Datum* data, uint32_t flags) override;
  void on_end() noexcept override {
    for (CursorImpl* p : parts_) p->unref();
    parts_.clear();
  }

 private:
  ~JoinCursor() override = default;
  // Moves the join to the item just handed over. A move, which cannot
  // fail: the copy was made before the result was filled, so no allocation
  // can fail after the caller holds a result.
  void step_to(Entry&& returned) noexcept {
    last_ = std::move(returned);
    started_ = true;
  }
  Vec<CursorImpl*> parts_;
  bool started_ = false;
  Entry last_;  // the first cursor's duplicate last returned
  Bytes kbuf_, dbuf_;
};

int JoinCursor::get_join(Datum* key, Datum* data, uint32_t flags) {
  uint32_t op = flags & KDB_OPMASK;
  if ((flags & ~(KDB_OPMASK | KDB_RMW)) != 0 || (op != 0 && op != KDB_JOIN_ITEM)) return EINVAL;
  int rc = check_datum(key);
  if (rc != 0) return rc;
  if (op == 0 && (rc = check_datum(data)) != 0) return rc;
  for (CursorImpl* p : parts_) {
    if (p->usable() != 0 || !p->positioned()) return EINVAL;
  }
  // One read view per listed cursor: each sees the database through its
  // own transaction.
  Vec<ViewGuard> views(parts_.size());
  for (size_t i = 0; i < parts_.size(); ++i) {
    if ((rc = views[i].open(parts_[i]->db()->env()->core(), parts_[i]->txn())) != 0) return rc;
  }
  CursorImpl* first = parts_[0];
  const Layout& lay0 = first->db()->layout();
  const Bytes& set_key = first->position().k;
  Entry cand;
  rc = started_ ? table_seek(views[0].view(), lay0, last_, Dir::kGT, &cand)
                : first_of_key(views[0].view(), lay0, set_key, &cand);
  for (; rc == 0 && cand.k == set_key; rc = table_seek(views[0].view(), lay0, cand, Dir::kGT, &cand)) {
    Bytes item_hold;
    std::string_view item;
    if ((rc = entry_data(views[0].view(), lay0, cand, &item_hold, &item)) != 0) return rc;
    bool everywhere = true;
    for (size_t i = 1; i < parts_.size() && everywhere; ++i) {
      Entry e;
      int frc = find_pair(views[i].view(), parts_[i]->db()->layout(), parts_[i]->position().k, item, &e);
      if (frc != 0 && frc != KDB_NOTFOUND) return frc;
      everywhere = frc == 0;
    }
    if (!everywhere) continue;
    // The join moves on only with a result handed over: a step that fails
    // (a result that does not fit the caller's memory included) leaves it
    // where it stood, so the caller can retry the same item.
    Entry returned = cand;
    if (op == KDB_JOIN_ITEM) {
      if ((rc = fill_datum(key, item, &kbuf_)) == 0) step_to(std::move(returned));
      return rc;
    }
    // The primary record, read in the first listed cursor's transaction.
    DbImpl* primary = db();
    Datum pk{const_cast<char*>(item.data()), static_cast<uint32_t>(item.size()), 0, 0, 0, 0, 0};
    Bytes fk;
    if (full_key(primary->env(), primary->layout(), &pk, &fk) != 0) continue;
    ViewGuard pv;
    if ((rc = pv.open(primary->env()->core(), first->txn())) != 0) return rc;
    Entry rec;
    rc = first_of_key(pv.view(), primary->layout(), fk, &rec);
    if (rc == KDB_NOTFOUND) continue;  // a secondary entry without its primary record
    if (rc != 0) return rc;
    Bytes rec_hold;
    std::string_view rec_data;
    if ((rc = entry_data(pv.view(), primary->layout(), rec, &rec_hold, &rec_data)) != 0) return rc;
    if ((rc = fill_pair(key, item, &kbuf_, data, rec_data, &dbuf_)) == 0) step_to(std::move(returned));
    return rc;
  }
  if (rc == 0) rc = KDB_NOTFOUND;
  return rc;
}

}  // namespace

int make_join(DbImpl* db, Cursor** list, Cursor** cursorp, uint32_t flags) {
  if (list == nullptr || cursorp == nullptr || (flags & ~KDB_JOIN_NOSORT) != 0) return EINVAL;
  Vec<CursorImpl*> parts;
  Vec<uint32_t> counts;
  for (Cursor** c = list; *c != nullptr; ++c) {
    auto* p = dynamic_cast<CursorImpl*>(*c);
    if (p == nullptr || p->usable() != 0 || !p->positioned() || p->closed()) return EINVAL;
    if (p->db()->env() != db->env()) return EINVAL;
    uint32_t n = 0;
    int crc = p->count(&n, 0);
    if (crc != 0) return crc == ENOMEM ? ENOMEM : EINVAL;  // out of memory is no fault of the list
    parts.push_back(p);
    counts.push_back(n);
  }
  if (parts.empty()) return EINVAL;
  if ((flags & KDB_JOIN_NOSORT) == 0) {
    // The smallest set first: every candidate comes from it.
    Vec<size_t> order(parts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return counts[a] < counts[b]; });
    Vec<CursorImpl*> sorted;
    for (size_t i : order) sorted.push_back(parts[i]);
    parts = std::move(sorted);
  }
  // The references are taken once the join cursor exists: its end gives
  // them back, and a failed allocation of the cursor must not keep any.
  auto* j = new JoinCursor(db, parts);
  for (CursorImpl* p : parts) p->ref();
  try {
    db->cursors.insert(j);
  } catch (...) {
    j->end();
    throw;
  }
  *cursorp = j;
  return 0;
}

}  // namespace kestrune::detail
