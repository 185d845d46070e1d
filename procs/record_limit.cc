/*
 * Holds the bytes a partial put would build to the record limit.
 */
#include "procs/record_limit.h"

#include <kestrune/store.h>

#include <cerrno>
#include <cstdint>

namespace kestrune {

int check_partial_write(const Datum& record) {
  if ((record.flags & KDB_DBT_PARTIAL) == 0) return 0;
  // Widened before adding: in 32 bits, doff 4294967295 plus size 2 would wrap to 1 and pass.
  const uint64_t built = uint64_t{record.doff} + uint64_t{record.size};
  return built >= kMaxRecordBytes ? EINVAL : 0;
}

int check_put_records(const Datum& key, const Datum& data) {
  const int ret = check_partial_write(key);
  return ret != 0 ? ret : check_partial_write(data);
}

}  // namespace kestrune
