/*
 * Reports the map size, bytes used, file size and reader count of a home this process already has
 * open, found by the directory's device and inode; for any other directory it answers ENOENT
 * rather than opening it.
 */
#include <kestrune/internal/store_usage.h>

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "env_core.h"

int kdb_home_usage(const char* directory, KdbHomeUsage* usage) {
  using namespace kestrune::detail;
  if (directory == nullptr || usage == nullptr) return EINVAL;
  struct stat st{};
  if (::stat(directory, &st) != 0) return errno;
  const CorePtr core = registry_find(st.st_dev, st.st_ino);
  if (core == nullptr || core->mdb == nullptr) return ENOENT;
  MDB_envinfo info{};
  MDB_stat stat{};
  int rc = mdb_env_info(core->mdb, &info);
  if (rc == 0) rc = mdb_env_stat(core->mdb, &stat);
  if (rc != 0) return map_mdb_error(rc);
  usage->map_bytes = info.me_mapsize;
  // Pages count from 0: last page 9 at 4096 bytes each gives 40960.
  usage->used_bytes = (uint64_t{info.me_last_pgno} + 1) * stat.ms_psize;
  int fd = -1;
  struct stat file{};
  usage->file_bytes = mdb_env_get_fd(core->mdb, &fd) == 0 && ::fstat(fd, &file) == 0 ? uint64_t(file.st_size) : 0;
  {
    std::lock_guard<std::mutex> g(core->mu);
    usage->snapshots = core->readers_in_use;
  }
  return 0;
}
