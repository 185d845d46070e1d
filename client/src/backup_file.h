// The backup file's header (kestrune/backup.h gives its layout): encoding,
// decoding and the checks that tell a backup file from anything else.
#ifndef KESTRUNE_CLIENT_BACKUP_FILE_H
#define KESTRUNE_CLIENT_BACKUP_FILE_H

#include <cstdint>
#include <string>

#include "kestrune/backup.h"

namespace kestrune::detail {

constexpr char kBackupMagic[8] = {'K', 'E', 'S', 'T', 'R', 'B', 'A', 'K'};
constexpr uint32_t kBackupNameMax = 4096;

// The header bytes for h (its payload length and CRC included).
std::string encode_backup_header(const BackupHeader& h);

// Reads the header from the start of fd, leaving the offset at the payload.
// 0 with *h set, or the refusal backup_read_header documents with *detail.
int read_backup_header(int fd, BackupHeader* h, std::string* detail);

}  // namespace kestrune::detail

#endif
