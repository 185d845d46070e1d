// What every batch refuses before it runs, on either kind of handle.
#ifndef KESTRUNE_CLIENT_BATCH_RULES_H
#define KESTRUNE_CLIENT_BATCH_RULES_H

#include <errno.h>
#include <kestrune/store.h>

#include "kestrune/batch.h"

namespace kestrune::batch_rules {

// A result of a batch must outlive the operations after it: the handle's
// own memory (flags 0) lasts only until its next operation.
inline bool lasting(const Datum& d) { return (d.flags & (KDB_DBT_MALLOC | KDB_DBT_USERMEM)) != 0; }

// EINVAL for a get_many record whose filled items would not last, else 0.
inline int refuse_get(const BatchRecord& r, uint32_t flags) {
  bool key_filled = (flags & KDB_OPMASK) == KDB_CONSUME;
  return !lasting(r.data) || (key_filled && !lasting(r.key)) ? EINVAL : 0;
}

}  // namespace kestrune::batch_rules

#endif
