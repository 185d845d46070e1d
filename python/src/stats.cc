// Statistics blocks as dicts, keyed by the field names of store.h.
#include <cstdint>
#include <initializer_list>

#include "bindings.h"

namespace py = pybind11;

namespace kestrune::python {
namespace {

// Pairs the names with successive 32-bit words from the start of block, so a name's place in its
// list alone decides which counter it gets: the third name reads bytes 8 to 11. Inserting,
// dropping or moving a name shifts every value after it.
py::dict fields(const void* block, std::initializer_list<const char*> names) {
  py::dict out;
  const uint32_t* counters = static_cast<const uint32_t*>(block);
  for (const char* name : names) out[name] = *counters++;
  return out;
}

}  // namespace

// type must be that of the database that filled block, since the bare pointer does not tell which
// layout it has. The hash list reads 17 words, the queue list 13 and the btree list 20.
py::dict stat_dict(int type, const void* block) {
  switch (type) {
    case KDB_HASH:
      return fields(block, {"hash_magic", "hash_version", "hash_metaflags", "hash_nkeys", "hash_ndata", "hash_pagesize",
                            "hash_ffactor", "hash_nelem", "hash_lorder", "hash_levels", "hash_int_pg", "hash_leaf_pg",
                            "hash_over_pg", "hash_dup_keys", "hash_cache_gbytes", "hash_cache_bytes", "hash_ncache"});
    case KDB_QUEUE:
      return fields(block,
                    {"qs_magic", "qs_version", "qs_metaflags", "qs_nkeys", "qs_ndata", "qs_pagesize", "qs_re_len",
                     "qs_re_pad", "qs_first_recno", "qs_cur_recno", "qs_lorder", "qs_leaf_pg", "qs_over_pg"});
    default:  // btree and recno
      return fields(block, {"bt_magic",    "bt_version",    "bt_metaflags",    "bt_nkeys",       "bt_ndata",
                            "bt_pagesize", "bt_minkey",     "bt_maxkey",       "bt_re_len",      "bt_re_pad",
                            "bt_re_delim", "bt_lorder",     "bt_levels",       "bt_int_pg",      "bt_leaf_pg",
                            "bt_over_pg",  "bt_last_recno", "bt_cache_gbytes", "bt_cache_bytes", "bt_ncache"});
  }
}

}  // namespace kestrune::python
