/*
 * Maps a database type to a static table of counter names, where a name's index is the position of
 * its 32-bit counter in the statistics block.
 */
#include "stat_fields.h"

#include <kestrune/store.h>

#include <iterator>

namespace kestrune::tools {
namespace {

// Kept in the order of BtreeStat, HashStat and QueueStat.
const char* const kBtree[] = {
    "bt_magic",      "bt_version",  "bt_metaflags", "bt_nkeys",      "bt_ndata",        "bt_pagesize",    "bt_minkey",
    "bt_maxkey",     "bt_re_len",   "bt_re_pad",    "bt_re_delim",   "bt_lorder",       "bt_levels",      "bt_int_pg",
    "bt_leaf_pg",    "bt_over_pg",  "bt_last_recno", "bt_cache_gbytes", "bt_cache_bytes", "bt_ncache",
};
const char* const kHash[] = {
    "hash_magic",    "hash_version", "hash_metaflags", "hash_nkeys",        "hash_ndata",       "hash_pagesize",
    "hash_ffactor",  "hash_nelem",   "hash_lorder",    "hash_levels",       "hash_int_pg",      "hash_leaf_pg",
    "hash_over_pg",  "hash_dup_keys", "hash_cache_gbytes", "hash_cache_bytes", "hash_ncache",
};
const char* const kQueue[] = {
    "qs_magic",  "qs_version",      "qs_metaflags",  "qs_nkeys",  "qs_ndata",   "qs_pagesize", "qs_re_len",
    "qs_re_pad", "qs_first_recno",  "qs_cur_recno",  "qs_lorder", "qs_leaf_pg", "qs_over_pg",
};

// Each name stands for one 32-bit counter: the 20 btree names need a block of 80 bytes. A field
// added on one side alone stops the build, but two swapped names keep the size, so order must be
// checked by hand.
static_assert(std::size(kBtree) * sizeof(uint32_t) == sizeof(BtreeStat));
static_assert(std::size(kHash) * sizeof(uint32_t) == sizeof(HashStat));
static_assert(std::size(kQueue) * sizeof(uint32_t) == sizeof(QueueStat));

}  // namespace

// The tables have static storage, so the caller frees nothing; count is written on every path and
// must not be null.
const char* const* stat_field_names(int type, size_t* count) {
  switch (type) {
    case KDB_BTREE:
    case KDB_RECNO: *count = std::size(kBtree); return kBtree;
    case KDB_HASH: *count = std::size(kHash); return kHash;
    case KDB_QUEUE: *count = std::size(kQueue); return kQueue;
    default: *count = 0; return nullptr;
  }
}

}  // namespace kestrune::tools
