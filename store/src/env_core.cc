// EnvCore: LMDB environment lifetime, the snapshot pool and error mapping.
#include "env_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "commit_group.h"
#include "kept_snapshot.h"
#include "map_gate.h"

namespace kestrune::detail {

EnvCore::~EnvCore() {
  end_group(this);
  flush_group(this);
  for (MDB_txn* t : spare_readers) mdb_txn_abort(t);
  spare_readers.clear();
  if (mdb != nullptr) mdb_env_close(mdb);
  if (lock_fd >= 0) ::close(lock_fd);
  registry_forget(this);
}

int EnvCore::acquire_reader(MDB_txn** txnp) {
  end_group(this);
  int rc = reopen_due ? MDB_PANIC : try_acquire_reader(txnp);
  if (rc == MDB_PANIC && recover_from_panic() == 0) rc = try_acquire_reader(txnp);
  return map_mdb_error(rc);
}

int EnvCore::recover_from_panic() {
  // The snapshots this thread's handles keep point into the failed
  // environment and would hold the reopen back for as long as they live.
  drop_kept_snapshots_of_thread(this);
  return reopen_after_panic();
}

int EnvCore::try_acquire_reader(MDB_txn** txnp) {
  int rc = begin_reader(txnp);
  // Another process grew the home past this process's map.
  if (rc == MDB_MAP_RESIZED && adopt_map_size() == 0) rc = begin_reader(txnp);
  return rc;
}

int EnvCore::begin_reader(MDB_txn** txnp) {
  MDB_txn* txn = nullptr;
  {
    // Counted before it is taken, so that reopen_after_panic never swaps
    // the environment from under a snapshot being begun.
    std::lock_guard<std::mutex> g(mu);
    // The room for every spare at once: giving a snapshot back then never
    // allocates (a failure there would be lost, not answered).
    if (spare_readers.capacity() < kSpareReaders) spare_readers.reserve(kSpareReaders);
    ++readers_in_use;
    if (!spare_readers.empty()) {
      txn = spare_readers.back();
      spare_readers.pop_back();
    }
  }
  int rc;
  {
    // Beginning reads the meta pages through the map.
    MapUse use;
    rc = txn != nullptr ? mdb_txn_renew(txn) : MDB_BAD_TXN;
    if (rc != 0) {
      if (txn != nullptr) mdb_txn_abort(txn);
      txn = nullptr;
      rc = mdb_txn_begin(mdb, nullptr, MDB_RDONLY, &txn);
    }
  }
  if (rc != 0) {
    std::lock_guard<std::mutex> g(mu);
    --readers_in_use;
    return rc;
  }
  *txnp = txn;
  return 0;
}

int EnvCore::begin_write(MDB_txn** txnp) {
  end_group(this);
  int rc = reopen_due ? MDB_PANIC : begin_lmdb_write(txnp);
  if (rc == MDB_PANIC && recover_from_panic() == 0) rc = begin_lmdb_write(txnp);
  return map_mdb_error(rc);
}

int EnvCore::begin_lmdb_write(MDB_txn** txnp) {
  int rc;
  {
    MapUse use;
    rc = mdb_txn_begin(mdb, nullptr, 0, txnp);
  }
  if (rc == MDB_MAP_RESIZED && adopt_map_size() == 0) {
    MapUse use;
    rc = mdb_txn_begin(mdb, nullptr, 0, txnp);
  }
  return rc;
}

int EnvCore::open_lmdb(MDB_env** out, int* lock_fdp) const {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return map_mdb_error(rc);
  mdb_env_set_mapsize(env, map_size);
  mdb_env_set_maxreaders(env, kMaxReaders);
  mdb_env_set_maxdbs(env, 4);
  rc = mdb_env_open(env, home.c_str(), MDB_NOTLS, file_mode);
  rc = rc == 0 ? allocate_lock_file(home.c_str(), lock_fdp) : map_mdb_error(rc);
  if (rc != 0) {
    mdb_env_close(env);
    return rc;
  }
  *out = env;
  return 0;
}

int EnvCore::reopen_after_panic() {
  std::lock_guard<std::mutex> g(mu);
  if (readers_in_use != 0) return KDB_RUNRECOVERY;
  // Parked readers hold slots of the old environment; they go first.
  for (MDB_txn* t : spare_readers) mdb_txn_abort(t);
  spare_readers.clear();
  MDB_env* fresh = nullptr;
  int fresh_lock_fd = -1;
  if (open_lmdb(&fresh, &fresh_lock_fd) != 0) return KDB_RUNRECOVERY;
  // The two databases must come back under the handles every table uses.
  MDB_txn* t = nullptr;
  MDB_dbi main = 0, dups = 0;
  int rc = mdb_txn_begin(fresh, nullptr, MDB_RDONLY, &t);
  if (rc == 0) {
    rc = mdb_dbi_open(t, "main", 0, &main);
    if (rc == 0) rc = mdb_dbi_open(t, "dups", MDB_DUPSORT, &dups);
    if (rc == 0) {
      rc = mdb_txn_commit(t);  // keeps the two handles open
    } else {
      mdb_txn_abort(t);
    }
  }
  if (rc != 0 || main != main_dbi || dups != dup_dbi) {
    mdb_env_close(fresh);
    ::close(fresh_lock_fd);
    // Closing the fresh environment's lock file dropped the locks the old
    // one still relies on.
    (void)retake_lmdb_locks(lock_fd);
    return KDB_RUNRECOVERY;
  }
  mdb_env_close(mdb);
  if (lock_fd >= 0) ::close(lock_fd);
  mdb = fresh;
  lock_fd = fresh_lock_fd;
  // Closing the old environment's lock file dropped every lock this process
  // held on it, the fresh environment's too.
  (void)retake_lmdb_locks(lock_fd);
  nosync_now = false;
  reopen_due = false;
  return 0;
}

bool EnvCore::long_reader_allowed() {
  std::lock_guard<std::mutex> g(mu);
  // The snapshots handles keep come out of the reserved slots.
  return readers_in_use - kept_readers < kMaxReaders - kReservedReaders;
}

void EnvCore::release_reader(MDB_txn* txn) noexcept {
  if (txn == nullptr) return;
  // Resetting releases the snapshot at once, so a parked reader never holds
  // back page reuse.
  mdb_txn_reset(txn);
  std::lock_guard<std::mutex> g(mu);
  if (readers_in_use > 0) --readers_in_use;
  if (spare_readers.size() < kSpareReaders) {
    try {
      spare_readers.push_back(txn);
      return;
    } catch (...) {
    }
  }
  mdb_txn_abort(txn);
}

void EnvCore::prune_locked() {
  if (keys.size() < prune_at) return;
  uint64_t oldest = live_begins.empty() ? commit_seq : *live_begins.begin();
  for (auto it = keys.begin(); it != keys.end();) {
    if (it->second.holder == 0 && it->second.last_commit <= oldest) {
      if (spare_keys.size() < spare_keys.capacity()) {
        auto next = std::next(it);
        spare_keys.push_back(keys.extract(it));
        it = next;
      } else {
        it = keys.erase(it);
      }
    } else {
      ++it;
    }
  }
  prune_at = std::max<size_t>(1024, keys.size() * 2);
}

int map_write_error(MDB_env* env, int rc) {
  // A short write leaves the disk with less room than the pages that did
  // not fit; a real I/O fault leaves room. A megabyte tells them apart on
  // any disk the store can fill with one commit's remaining pages.
  constexpr uint64_t kNearlyFull = uint64_t{1} << 20;
  int fd = -1;
  struct statvfs fs;
  // With 4096-byte fragments, 200 available ones make 819200 bytes, below the limit, and give
  // ENOSPC; 300 make 1228800 and the EIO is passed on. If the space cannot be determined, the
  // original code is mapped as usual.
  if (rc == EIO && env != nullptr && mdb_env_get_fd(env, &fd) == 0 && ::fstatvfs(fd, &fs) == 0 &&
      uint64_t{fs.f_bavail} * fs.f_frsize < kNearlyFull) {
    return ENOSPC;
  }
  return map_mdb_error(rc);
}

int allocate_lock_file(const char* home, int* fdp) {
  std::string path = home;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += "lock.mdb";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int rc = ::fstat(fd, &st) == 0 ? ::posix_fallocate(fd, 0, st.st_size) : errno;
  if (rc == EOPNOTSUPP || rc == EINVAL) rc = 0;
  if (rc != 0) {
    // LMDB's locks are gone with this close; the caller closes LMDB too.
    ::close(fd);
    return rc;
  }
  *fdp = fd;
  return 0;
}

int retake_lmdb_locks(int fd) {
  if (fd < 0) return EBADF;
  // LMDB's own: a shared lock on the first byte says the lock file is in
  // use, and a write lock on the byte at this process's id says its reader
  // slots belong to a live process.
  struct flock in_use {};
  in_use.l_type = F_RDLCK;
  in_use.l_whence = SEEK_SET;
  in_use.l_start = 0;
  in_use.l_len = 1;
  if (::fcntl(fd, F_SETLK, &in_use) != 0) return errno;
  struct flock alive {};
  alive.l_type = F_WRLCK;
  alive.l_whence = SEEK_SET;
  alive.l_start = ::getpid();
  alive.l_len = 1;
  return ::fcntl(fd, F_SETLK, &alive) != 0 ? errno : 0;
}

int map_mdb_error(int rc) {
  switch (rc) {
    case MDB_SUCCESS: return 0;
    case MDB_NOTFOUND: return KDB_NOTFOUND;
    case MDB_KEYEXIST: return KDB_KEYEXIST;
    case MDB_MAP_FULL: return ENOSPC;
    case MDB_READERS_FULL:
    case MDB_TXN_FULL:
    case MDB_DBS_FULL:
    case MDB_TLS_FULL:
    case MDB_CURSOR_FULL:
    case MDB_PAGE_FULL: return ENOMEM;
    case MDB_BAD_VALSIZE:
    case MDB_BAD_DBI:
    case MDB_BAD_TXN:
    case MDB_INCOMPATIBLE:
    case MDB_BAD_RSLOT: return EINVAL;
    case MDB_VERSION_MISMATCH:
    case MDB_INVALID: return KDB_OLD_VERSION;
    case MDB_CORRUPTED:
    case MDB_PANIC:
    case MDB_PAGE_NOTFOUND:
    case MDB_MAP_RESIZED: return KDB_RUNRECOVERY;
    default: break;
  }
  return rc > 0 ? rc : KDB_RUNRECOVERY;
}

}  // namespace kestrune::detail
