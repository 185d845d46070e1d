// CRC-32C (Castagnoli, the reflected polynomial 0x82f63b78, as iSCSI and
// ext4 use it), the checksum of backup files and of replication's log
// entries.
#ifndef KESTRUNE_PLATFORM_CRC32C_H
#define KESTRUNE_PLATFORM_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace kestrune {

// The CRC-32C of n bytes at data, continued from crc (0 to start), so that
// crc32c(0, "123456789", 9) is 0xe3069283 and a checksum of several pieces
// is that of their concatenation.
uint32_t crc32c(uint32_t crc, const void* data, size_t n);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_CRC32C_H
