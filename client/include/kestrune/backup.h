// Hot backups of a server's home, and their restore.
//
// backup_take asks a running kestrune_db_svc for a consistent copy of one
// of its homes, named by the short name clients open it by: the server
// copies one committed snapshot (compacted: free pages left out) while it
// goes on serving, and streams it over its administration program
// (program 0x20055ce1, version 1) into a file on this side. The server
// never learns a path of ours, and no path of its own comes from us.
//
// The backup file is a header followed by the payload, the home's data file
// as the copy made it. Header, all numbers little-endian:
//   offset  0  8 bytes  magic "KESTRBAK"
//           8  u32      format version (KDB_BACKUP_FORMAT_VERSION)
//          12  u32      header length in bytes: 48 + the name's length
//          16  u64      payload length in bytes
//          24  u32      CRC-32C of the payload
//          28  u32      CRC-32C of the header, this field counted as zero
//          32  i64      when the backup was taken, seconds since the epoch
//          40  u32      length of the home's name (at most 4,096)
//          44  u32      zero
//          48  bytes    the home's name, not terminated
// backup_restore checks all of it before it touches the target directory.
#ifndef KESTRUNE_BACKUP_H
#define KESTRUNE_BACKUP_H

#include <kestrune/client.h>

#include <cstdint>
#include <string>

namespace kestrune {

constexpr uint32_t KDB_BACKUP_FORMAT_VERSION = 1;
constexpr size_t KDB_BACKUP_HEADER_FIXED_BYTES = 48;
constexpr uint32_t KDB_BACKUP_DEFAULT_CHUNK_BYTES = 256 << 10;

// Refusals of a backup file, in this library's range.
constexpr int KDB_BACKUP_DAMAGED = -30970;       // cut off, checksum mismatch, or bytes beyond its end
constexpr int KDB_BACKUP_UNRECOGNISED = -30971;  // not a backup file (wrong magic)
constexpr int KDB_BACKUP_VERSION = -30972;       // a format version this library does not read

// What a backup file's header says.
struct BackupHeader {
  uint32_t version = 0;
  uint64_t payload_bytes = 0;
  uint32_t payload_crc = 0;
  int64_t created_at = 0;
  std::string home;
};

struct BackupOptions {
  uint32_t timeout_ms = 0;  // each call, and the longest the copy may make no progress; 0: KDB_CLIENT_DEFAULT_TIMEOUT_MS
  // Most bytes one chunk call asks for, up to 1 MiB (0: KDB_BACKUP_DEFAULT_CHUNK_BYTES). Smaller
  // chunks keep each call short for the server, so other clients wait less behind one.
  uint32_t chunk_bytes = 0;
  // Called after every chunk with the bytes received so far and the size of
  // the home's data file when the backup began (an upper bound: the copy is
  // compacted). A nonzero answer stops the backup; backup_take then answers
  // that value.
  int (*progress)(uint64_t received, uint64_t expected, void* arg) = nullptr;
  void* progress_arg = nullptr;
};

// Takes a backup of the home named `home` from the server at host (null or
// "": "localhost") into the file `path`, written as a temporary file beside
// it and renamed to path only once complete and flushed to disk, so path
// never holds part of a backup (an existing path is replaced). On 0,
// *header (when not null) describes what was written.
// Errors: EINVAL (null home, null or empty path, or a home name longer than
// 4,096 bytes); KDB_SERVER_UNKNOWN_HOME; EBUSY (the server runs as many
// backups as it allows); KDB_CLIENT_NOSERVER,
// KDB_CLIENT_UNSUPPORTED (a server without backups), KDB_CLIENT_TIMEDOUT,
// KDB_CLIENT_DISCONNECTED, KDB_CLIENT_PROTOCOL (also a stream whose length
// disagrees with the server's count); the server's status when its copy
// failed; the errno value of creating, writing or renaming the file; or the
// progress callback's value. *detail (when not null) gets a one-line
// account of a failure.
int backup_take(const char* host, const char* home, const char* path, const BackupOptions& options,
                BackupHeader* header, std::string* detail);
// The same, reaching the server as `remote` says (host or Unix socket), the
// way every other call of the client does; options.timeout_ms, when not 0,
// replaces remote.call_timeout_ms.
int backup_take(const RemoteOptions& remote, const char* home, const char* path, const BackupOptions& options,
                BackupHeader* header, std::string* detail);

// Reads and checks the header of the backup file at path (not the payload).
// 0 with *header set; KDB_BACKUP_UNRECOGNISED, KDB_BACKUP_VERSION,
// KDB_BACKUP_DAMAGED (cut off inside the header, or a header checksum
// mismatch); or the errno value of reading. *detail as above.
int backup_read_header(const char* path, BackupHeader* header, std::string* detail);

// Turns the backup file at path into the home directory dir, which a server
// (or the embedded library) can then open: dir/data.mdb. The whole file is
// checked while it is copied into a temporary directory beside dir, and
// only a file that passes is moved into place; a refused file leaves dir as
// it was. dir may be absent or empty; a dir that holds anything else is
// refused with EEXIST unless `force`, which replaces its data.mdb and
// removes its lock.mdb. A dir that a process has open (a server serving
// it, a program with its environment open) is refused with EBUSY, with or
// without `force`, and left as it was. On 0, *header (when not null)
// describes the backup.
// Errors: those of backup_read_header; KDB_BACKUP_DAMAGED (payload cut off,
// longer than the header says, or its checksum differs); EEXIST; EBUSY; ENOTDIR;
// the errno value of reading or writing. *detail as above.
int backup_restore(const char* path, const char* dir, bool force, BackupHeader* header, std::string* detail);

// CRC-32C (Castagnoli) of n bytes, continued from crc (0 to start).
uint32_t backup_crc32c(uint32_t crc, const void* data, size_t n);

}  // namespace kestrune

#endif  // KESTRUNE_BACKUP_H
