// Statistics blocks.
#include <cstring>

#include "database.h"

namespace kestrune::detail {
namespace {

// Filled by one walk over a table. 0 in first and last means that no numbered record was met,
// which works because record numbers start at 1.
struct Counts {
  uint32_t nkeys = 0;
  uint32_t ndata = 0;
  uint32_t dup_keys = 0;
  uint32_t first = 0;
  uint32_t last = 0;
};

// Walks the table's entries in key order and adds to *c, which must come in zeroed. Entries of one
// key are adjacent, so comparing with the previous key is enough. With a holding 1, 2, 3 and b
// holding 4, nkeys is 2, ndata 4 and dup_keys 1: a key counts once as duplicated, however many
// items it has.
int count_table(const View& view, const Layout& lay, Counts* c) {
  Entry e;
  Bytes prev_key;
  bool prev_counted_dup = false;
  int rc = table_seek(view, lay, Entry{lay.lo, Bytes()}, Dir::kGE, &e);
  while (rc == 0) {
    ++c->ndata;
    // prev_key starts out empty, so the first entry is taken as a new key by its count and not by
    // the comparison.
    if (c->ndata == 1 || e.k != prev_key) {
      ++c->nkeys;
      prev_key = e.k;
      prev_counted_dup = false;
    } else if (!prev_counted_dup) {
      ++c->dup_keys;
      prev_counted_dup = true;
    }
    if (lay.numbered()) {
      if (c->first == 0) c->first = recno_of(e.k);
      c->last = recno_of(e.k);
    }
    rc = table_seek(view, lay, e, Dir::kGT, &e);
  }
  // Running off the end of the table is how the walk normally finishes; an empty table thus
  // answers 0 with the counts untouched.
  return rc == KDB_NOTFOUND ? 0 : rc;
}

}  // namespace

// Counts the records by a full walk, so the cost grows with the table. The block comes from alloc,
// or from __os_malloc when alloc is null, and *statp is set only as the last step: a failure
// leaves it as it was.
int DbImpl::stat(void* statp, void* (*alloc)(size_t), uint32_t) {
  return api_guard([&] {
    int rc = usable();
    if (rc != 0) return rc;
    if (statp == nullptr) return EINVAL;
    EnvCore* core = env_->core();
    ViewGuard g;
    if ((rc = g.open(core, nullptr)) != 0) return rc;
    Counts c;
    if ((rc = count_table(g.view(), lay_, &c)) != 0) return rc;
    MDB_stat ms{};
    // Tables share the home's two LMDB databases, so depth and page counts describe the whole
    // space this table lives in, not the table alone. They are read from the snapshot the records
    // were counted in.
    if ((rc = mdb_stat(g.view().snap, lay_.dup() ? core->dup_dbi : core->main_dbi, &ms)) != 0) {
      return map_mdb_error(rc);
    }
    // Caps instead of truncating: a count of 2^32 becomes UINT32_MAX, not 0.
    auto u32 = [](size_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); };
    const TableMeta& m = meta_;
    // The size of the pages the database is stored in: LMDB's, the same for
    // every database of the home, whatever set_pagesize asked.
    const uint32_t pagesize = ms.ms_psize;
    size_t size;
    void* block = nullptr;
    union {
      BtreeStat bt;
      HashStat h;
      QueueStat q;
    } s;
    std::memset(&s, 0, sizeof s);
    if (lay_.type == KDB_HASH) {
      // The initializers in all three branches are positional, so their order must follow the
      // fields of the block's type.
      s.h = HashStat{0x061561, 1, m.flags, c.nkeys, c.ndata, pagesize, m.h_ffactor, m.h_nelem, m.lorder,
                     ms.ms_depth, u32(ms.ms_branch_pages), u32(ms.ms_leaf_pages), u32(ms.ms_overflow_pages),
                     c.dup_keys, env_->cache_gbytes(), env_->cache_bytes(), env_->cache_count()};
      size = sizeof(HashStat);
    } else if (lay_.type == KDB_QUEUE) {
      uint32_t next = 0;
      if ((rc = queue_next(g.view(), lay_, &next)) != 0) return rc;
      s.q = QueueStat{0x042253, 1, m.flags, c.nkeys, c.ndata, pagesize, m.re_len, m.re_pad, c.first, next,
                      m.lorder, u32(ms.ms_leaf_pages), u32(ms.ms_overflow_pages)};
      size = sizeof(QueueStat);
    } else {
      s.bt = BtreeStat{0x053162, 1, m.flags, c.nkeys, c.ndata, pagesize, m.bt_minkey, m.bt_maxkey, m.re_len,
                       m.re_pad, m.re_delim, m.lorder, ms.ms_depth, u32(ms.ms_branch_pages),
                       u32(ms.ms_leaf_pages), u32(ms.ms_overflow_pages), lay_.type == KDB_RECNO ? c.last : 0,
                       env_->cache_gbytes(), env_->cache_bytes(), env_->cache_count()};
      size = sizeof(BtreeStat);
    }
    if (alloc != nullptr) {
      if ((block = alloc(size)) == nullptr) return ENOMEM;
    } else if ((rc = __os_malloc(env_, size, nullptr, &block)) != 0) {
      return rc;
    }
    std::memcpy(block, &s, size);
    *static_cast<void**>(statp) = block;
    return 0;
  });
}

}  // namespace kestrune::detail
