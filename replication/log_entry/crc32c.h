// CRC-32C (Castagnoli), the checksum that closes a log entry.
#ifndef KESTRUNE_REPLICATION_LOG_ENTRY_CRC32C_H
#define KESTRUNE_REPLICATION_LOG_ENTRY_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace kestrune::replication {

// The CRC-32C of n bytes at data, continued from crc (0 to start): the
// reflected polynomial 0x82f63b78 as iSCSI and ext4 use it, so that
// crc32c(0, "123456789", 9) is 0xe3069283.
uint32_t crc32c(uint32_t crc, const void* data, size_t n);

}  // namespace kestrune::replication

#endif
