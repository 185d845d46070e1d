// The put of a record under a key the caller names, which Database::put and
// Cursor::put share.
#ifndef KESTRUNE_STORE_KEYED_WRITE_H
#define KESTRUNE_STORE_KEYED_WRITE_H

#include "table.h"

namespace kestrune::detail {

// Writes data under the caller's key in st, reading through view (a view of
// st). op is KDB_NOOVERWRITE, KDB_NODUPDATA (sorted duplicates only; the
// caller checks) or any other value for a plain put; a new unsorted
// duplicate goes where place says (Place::kFirst or Place::kLast). A put
// over a record replaces it (a partial data merges into it); with sorted
// duplicates, a pair already present is left as it is. A queue's counter
// moves past the record's number before the record is written, so that a
// conflict on the counter leaves no record a later append would be handed
// again.
// 0 with *made the entry that now holds the data; KDB_KEYEXIST when op
// forbids the write (NOOVERWRITE and the key has a record, NODUPDATA and the
// pair is present); EINVAL for a key or data the table cannot take;
// KDB_LOCK_DEADLOCK when another transaction holds the key or counter; or
// an error reading or writing the store.
int put_keyed(TxnState* st, const View& view, EnvImpl* env, const Layout& lay, const Datum* key, const Datum* data,
              uint32_t op, Place place, Entry* made);

}  // namespace kestrune::detail

#endif
