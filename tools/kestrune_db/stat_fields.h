// The names of the counters in a database's statistics block, as
// <kestrune/store.h> documents them, so that `kestrune_db stat` can label
// each line.
#ifndef KESTRUNE_TOOLS_STAT_FIELDS_H
#define KESTRUNE_TOOLS_STAT_FIELDS_H

#include <cstddef>

namespace kestrune::tools {

// The field names of the block for a KDB_* type, in block order, and their
// number in *count. Btree and recno share a layout. Null (and 0) for an
// unknown type.
const char* const* stat_field_names(int type, size_t* count);

}  // namespace kestrune::tools

#endif
