// What a process that serves homes (the server) may ask the library about
// the LMDB environments it holds open, for its operators' figures. Not
// installed: no user of the library needs it.
#ifndef KESTRUNE_INTERNAL_STORE_USAGE_H
#define KESTRUNE_INTERNAL_STORE_USAGE_H

#include <cstdint>

struct KdbHomeUsage {
  uint64_t map_bytes;   // the size of the memory map: the most the data file may grow to
  uint64_t used_bytes;  // pages in use up to the highest one written, in bytes
  uint64_t file_bytes;  // the data file's size now
  // LMDB read slots in use by this process now: live transactions'
  // snapshots, reads under way, and the snapshots that handles keep between
  // reads without a transaction (at most 32; a commit of the handle's
  // thread gives them back)
  uint32_t snapshots;
};

// Fills *usage for the home at directory when this process holds its LMDB
// environment open. 0; ENOENT when no environment of this process is open
// on it (or the directory does not exist); EINVAL for a null argument;
// another errno value when the environment cannot be inspected. Takes no
// LMDB transaction and never ends a commit group.
int kdb_home_usage(const char* directory, KdbHomeUsage* usage);

#endif  // KESTRUNE_INTERNAL_STORE_USAGE_H
