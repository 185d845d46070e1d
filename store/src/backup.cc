// Consistent copies of a live environment (env_copy_*), for hot backups:
// LMDB's compacting copy, run from a snapshot of its own.
#include <lmdb.h>

#include <cerrno>
#include <new>

#include "commit_group.h"
#include "environment.h"
#include "map_gate.h"

namespace kestrune {

struct EnvCopy {
  detail::CorePtr core;
  bool written = false;
};

int env_copy_prepare(Environment* env, EnvCopy** copyp) {
  if (env == nullptr || copyp == nullptr) return EINVAL;
  detail::EnvImpl* impl = detail::as_embedded(env);
  if (impl == nullptr || !impl->is_open()) return EINVAL;
  detail::EnvCore* core = impl->core();
  // The copy holds every commit answered before it, grouped ones too.
  detail::end_group(core);
  EnvCopy* copy = new (std::nothrow) EnvCopy;
  if (copy == nullptr) return ENOMEM;
  {
    // Counted inside the gate, so that a growth under way ends first and
    // none begins until the copy is released (map_growth.cc).
    detail::MapUse use;
    std::lock_guard<std::mutex> g(core->mu);
    // The copy's snapshot lives as long as a transaction's may, so it draws
    // on the same slots and leaves the reserve to single operations. Being
    // counted also keeps reopen_after_panic from swapping the environment
    // from under the copy.
    if (core->readers_in_use - core->kept_readers >= detail::kMaxReaders - detail::kReservedReaders) {
      delete copy;
      return ENOMEM;
    }
    ++core->readers_in_use;
    ++core->handles;
    ++core->copies_out;
  }
  copy->core = impl->core_ref();
  *copyp = copy;
  return 0;
}

int env_copy_write(EnvCopy* copy, int fd) {
  if (copy == nullptr || copy->written) return EINVAL;
  copy->written = true;
  // The environment was opened with MDB_NOTLS, so the copy's read
  // transaction is not tied to this thread's storage and may run beside the
  // owner thread's transactions. The compacting copy holds no writer lock.
  const int rc = mdb_env_copyfd2(copy->core->mdb, fd, MDB_CP_COMPACT);
  if (rc == 0) return 0;
  return rc > 0 ? rc : detail::map_mdb_error(rc);
}

void env_copy_release(EnvCopy* copy) {
  if (copy == nullptr) return;
  {
    std::lock_guard<std::mutex> g(copy->core->mu);
    if (copy->core->readers_in_use > 0) --copy->core->readers_in_use;
    --copy->core->handles;
    --copy->core->copies_out;
  }
  delete copy;
}

}  // namespace kestrune
