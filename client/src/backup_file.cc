/*
 * Turns a BackupHeader into bytes and back, with each integer little-endian at a fixed offset and
 * the home name after the fixed part. Encoding fills the fields first and stamps the header
 * checksum last. Reading takes the fixed part, judges magic, version and lengths in that order,
 * then reads the name and verifies the checksum over both. The caller's BackupHeader is written
 * only once all of that has passed.
 */
#include "backup_file.h"

#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

namespace kestrune::detail {
namespace {

// Stores the low byte first whatever the host's byte order: 0x01020304 lands as 04 03 02 01. The
// string must already reach at + 4, since nothing here grows it.
void put32(std::string* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string* out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get32(const std::string& in, size_t at) {
  uint32_t v = 0;
  // Going through unsigned char keeps a byte such as 0xff at 255 where plain char is signed.
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}
uint64_t get64(const std::string& in, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

// Reads up to n bytes; answers how many arrived before the end, or -1.
ssize_t read_fully(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Takes its argument by value so that the checksum field can be zeroed in a copy: the field cannot
// cover itself, so encoder and reader both hash it as zero.
uint32_t header_crc(std::string bytes) {
  put32(&bytes, 28, 0);
  return backup_crc32c(0, bytes.data(), bytes.size());
}

}  // namespace

std::string encode_backup_header(const BackupHeader& h) {
  std::string out(KDB_BACKUP_HEADER_FIXED_BYTES + h.home.size(), '\0');
  std::memcpy(out.data(), kBackupMagic, sizeof kBackupMagic);
  put32(&out, 8, h.version);
  put32(&out, 12, static_cast<uint32_t>(out.size()));
  put64(&out, 16, h.payload_bytes);
  put32(&out, 24, h.payload_crc);
  put64(&out, 32, static_cast<uint64_t>(h.created_at));
  put32(&out, 40, static_cast<uint32_t>(h.home.size()));
  std::memcpy(out.data() + KDB_BACKUP_HEADER_FIXED_BYTES, h.home.data(), h.home.size());
  put32(&out, 28, header_crc(out));
  return out;
}

int read_backup_header(int fd, BackupHeader* h, std::string* detail) {
  std::string bytes(KDB_BACKUP_HEADER_FIXED_BYTES, '\0');
  ssize_t got = read_fully(fd, bytes.data(), bytes.size());
  if (got < 0) {
    *detail = std::string("cannot read it: ") + std::strerror(errno);
    return errno;
  }
  // The magic is judged on what there is, so that a short file of another
  // kind is "not a backup" rather than "cut off".
  const size_t magic_seen = std::min<size_t>(static_cast<size_t>(got), sizeof kBackupMagic);
  // An empty file needs its own test, because comparing zero bytes counts as a match. A file
  // holding just KES passes here and is reported as cut off below.
  if (std::memcmp(bytes.data(), kBackupMagic, magic_seen) != 0 || got == 0) {
    *detail = "not a kestrune backup file (no KESTRBAK magic at its start)";
    return KDB_BACKUP_UNRECOGNISED;
  }
  if (static_cast<size_t>(got) < KDB_BACKUP_HEADER_FIXED_BYTES) {
    *detail = "cut off inside its header (" + std::to_string(got) + " bytes)";
    return KDB_BACKUP_DAMAGED;
  }
  const uint32_t version = get32(bytes, 8);
  if (version != KDB_BACKUP_FORMAT_VERSION) {
    *detail = "format version " + std::to_string(version) + ", this tool reads version " +
              std::to_string(KDB_BACKUP_FORMAT_VERSION);
    return KDB_BACKUP_VERSION;
  }
  const uint32_t length = get32(bytes, 12);
  const uint32_t name_length = get32(bytes, 40);
  // The limit is tested first, so the sum cannot overflow and a corrupt length cannot make the
  // resize below ask for more than 4096 bytes beyond the fixed part.
  if (name_length > kBackupNameMax || length != KDB_BACKUP_HEADER_FIXED_BYTES + name_length) {
    *detail = "damaged header (its lengths disagree)";
    return KDB_BACKUP_DAMAGED;
  }
  bytes.resize(length);
  got = read_fully(fd, bytes.data() + KDB_BACKUP_HEADER_FIXED_BYTES, name_length);
  if (got < 0) {
    *detail = std::string("cannot read it: ") + std::strerror(errno);
    return errno;
  }
  if (static_cast<size_t>(got) < name_length) {
    *detail = "cut off inside its header (" + std::to_string(KDB_BACKUP_HEADER_FIXED_BYTES + got) + " of " +
              std::to_string(length) + " bytes)";
    return KDB_BACKUP_DAMAGED;
  }
  if (header_crc(bytes) != get32(bytes, 28)) {
    *detail = "damaged header (checksum mismatch)";
    return KDB_BACKUP_DAMAGED;
  }
  h->version = version;
  h->payload_bytes = get64(bytes, 16);
  h->payload_crc = get32(bytes, 24);
  h->created_at = static_cast<int64_t>(get64(bytes, 32));
  h->home = bytes.substr(KDB_BACKUP_HEADER_FIXED_BYTES);
  return 0;
}

}  // namespace kestrune::detail
