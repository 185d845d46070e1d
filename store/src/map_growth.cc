// Growing a home's LMDB map as its data grows.
//
// LMDB refuses a write with MDB_MAP_FULL once the data file would pass the
// size of its memory map; mdb_env_set_mapsize replaces the map with a
// larger one. LMDB refuses that while a write transaction is live
// (EINVAL), and a live read transaction is only unsafe through what points
// into the old mapping. Why growing is safe where the store does it:
//  - the growing thread has just aborted its own write transaction (the
//    refused one, or its commit group's) and holds no MapUse: nothing on its
//    stack points into the map;
//  - MapChange holds every other thread out of the map: each stretch that
//    holds an MDB_val, a page pointer or an MDB_cursor (a read view, a
//    snapshot's begin or renewal, an ungrouped write from begin to commit)
//    runs inside a MapUse;
//  - no MDB_val lives across calls: every result is copied out before the
//    call returns, and the store's own cursors keep their position as
//    copied bytes. The one LMDB cursor that does live across calls, the one
//    a store cursor keeps between its steps (kept_cursor.h), is bound
//    again to its snapshot before its next use whenever the map epoch
//    changed (map_epoch), so it never reads through pages of an old map;
//  - what does live across calls is read transactions (the snapshots of open
//    transactions, the parked spares). LMDB keeps a read transaction's
//    database records in the transaction itself, its reader slot in the lock
//    file's separate mapping, and finds each page from the environment's map
//    address at every access, so a snapshot begun before the growth reads
//    the same committed pages through the new map;
//  - a copy of the home (backup.cc) reads the map from its own thread for as
//    long as it runs, outside the gate so that the server never waits on it:
//    while one is out the map does not grow, and the write answers ENOSPC.
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "kestrune/internal/test_hooks.h"

#include "env_core.h"
#include "map_gate.h"

namespace kestrune::detail {
namespace {

constexpr uint64_t kFirstMapSize = uint64_t{4} << 30;
std::atomic<uint64_t> g_first_map_size{kFirstMapSize};
std::atomic<uint64_t> g_default_ceiling{0};

// What growth leaves free on the file system. LMDB copies every page a
// write touches, a delete too, and reuses the pages it frees only two
// commits later: on a disk filled to its last page it cannot commit even
// the deletes that would make room. Stopping the map short of that fills
// the map first, and the refused write leaves the disk room for them.
constexpr uint64_t kDiskReserve = 256 * 1024;

// The data file's size plus the space its file system still has for it,
// less the reserve: more map than that must not be filled.
uint64_t file_system_limit(MDB_env* env) {
  int fd = -1;
  struct stat st;
  struct statvfs fs;
  if (mdb_env_get_fd(env, &fd) != 0 || ::fstat(fd, &st) != 0 || ::fstatvfs(fd, &fs) != 0) return 0;
  const uint64_t available = uint64_t{fs.f_bavail} * fs.f_frsize;
  return static_cast<uint64_t>(st.st_size) + (available > kDiskReserve ? available - kDiskReserve : 0);
}

}  // namespace

uint64_t first_map_size() noexcept { return g_first_map_size.load(std::memory_order_relaxed); }
uint64_t default_map_ceiling() noexcept { return g_default_ceiling.load(std::memory_order_relaxed); }

int EnvCore::grow_map() noexcept {
  MDB_envinfo info;
  if (mdb_env_info(mdb, &info) != 0) return ENOSPC;
  const uint64_t current = info.me_mapsize;
  uint64_t limit = file_system_limit(mdb);
  if (map_ceiling != 0) limit = std::min(limit, map_ceiling);
  const uint64_t os_page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t target = std::min(current > UINT64_MAX / 2 ? UINT64_MAX : current * 2, limit);
  target -= target % os_page;
  if (target <= current) return ENOSPC;
  MapChange change;
  if (!change.ok()) return ENOSPC;
  {
    std::lock_guard<std::mutex> g(mu);
    if (copies_out != 0) return ENOSPC;
  }
  int rc = mdb_env_set_mapsize(mdb, target);
  if (rc == EINVAL) return EAGAIN;  // another thread's write transaction is live
  if (rc != 0) return ENOSPC;
  map_size = target;
  return 0;
}

int EnvCore::adopt_map_size() noexcept {
  MapChange change;
  if (!change.ok()) return MDB_MAP_RESIZED;
  int rc = mdb_env_set_mapsize(mdb, 0);
  MDB_envinfo info;
  if (rc == 0 && mdb_env_info(mdb, &info) == 0) map_size = info.me_mapsize;
  return rc;
}

}  // namespace kestrune::detail

void kdb_set_map_ceiling(uint64_t bytes) { kestrune::detail::g_default_ceiling.store(bytes); }

void __kdb_set_first_map_size(uint64_t bytes) {
  kestrune::detail::g_first_map_size.store(bytes != 0 ? bytes : kestrune::detail::kFirstMapSize);
}
