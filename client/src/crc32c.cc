// The backup files' checksum is the project's one CRC-32C.
#include "crc32c.h"
#include "kestrune/backup.h"

namespace kestrune {

uint32_t backup_crc32c(uint32_t crc, const void* data, size_t n) { return crc32c(crc, data, n); }

}  // namespace kestrune
