// The embedded Environment handle: open, recovery, close, remove and the
// error stream.
#include "environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "catalog.h"
#include "replica_capture.h"
#include "txn.h"

namespace kestrune::detail {
namespace {

// open refuses a flag outside this set with EINVAL. Of those accepted, only KDB_CREATE,
// KDB_RECOVER and KDB_ENV_NOSYNC change what open and open_core do.
constexpr uint32_t kOpenFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN |
                                KDB_RECOVER | KDB_THREAD | KDB_FAILCHK | KDB_ENV_NOSYNC;

// Adds a slash only where one is needed: "/h" and "/h/" both give "/h/data.mdb", and an empty home
// gives the bare file name.
Bytes join_path(const char* home, const char* file) {
  Bytes p = to_bytes(home);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(file);
  return p;
}

}  // namespace

// Null when env is null or some other kind of Environment, so callers must test the result.
EnvImpl* as_embedded(Environment* env) { return dynamic_cast<EnvImpl*>(env); }

EnvImpl::~EnvImpl() = default;

// Defined here because environment.h only declares OverlayPool, and delete needs the complete type
// to run its destructor.
void OverlayPoolDeleter::operator()(OverlayPool* pool) const noexcept { delete pool; }

void EnvImpl::set_errpfx(const char* prefix) {
  api_guard([&] {
    // Kept apart from the text, since a null prefix and an empty one differ: with "" a report
    // still starts with ": ".
    has_errpfx_ = prefix != nullptr;
    errpfx_ = to_bytes(prefix != nullptr ? prefix : "");
    return 0;
  });
}

int EnvImpl::set_verbose(uint32_t which, int onoff) {
  // Takes one category per call, compared for equality; a mask of several is refused.
  if (which != KDB_VERB_RECOVERY && which != KDB_VERB_CONFLICT && which != KDB_VERB_CATALOG) return EINVAL;
  if (onoff != 0) {
    verbose_ |= which;
  } else {
    verbose_ &= ~which;
  }
  return 0;
}

int EnvImpl::set_cachesize(uint32_t gbytes, uint32_t bytes, int ncache) {
  if (is_open()) return EINVAL;
  // Widened before the shift: in 32 bits, 4 gbytes would wrap to 0. With gbytes 0, 20479 bytes is
  // refused and 20480 accepted.
  uint64_t total = (uint64_t{gbytes} << 30) + bytes;
  if (total < 20 * 1024 || ncache <= 0 || ncache > 100) return EINVAL;
  cache_gbytes_ = gbytes;
  cache_bytes_ = bytes;
  cache_count_ = static_cast<uint32_t>(ncache);
  return 0;
}

int EnvImpl::set_map_ceiling(uint64_t bytes) {
  // Zero is let through because it stands for the default ceiling, which open_core looks up when
  // it opens the home.
  if (is_open() || (bytes != 0 && bytes < kMinMapCeiling)) return EINVAL;
  map_ceiling_ = bytes;
  return 0;
}

void EnvImpl::vreport(const char* fmt, va_list ap) {
  if (errfile_ == nullptr) return;
  std::FILE* out = errfile_;
  // One write per report, so that reports of several handles never
  // interleave mid-line.
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (has_errpfx_) {
    std::fprintf(out, "%s: %s\n", errpfx_.c_str(), text);
  } else {
    std::fprintf(out, "%s\n", text);
  }
  std::fflush(out);
}

void EnvImpl::report(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(fmt, ap);
  va_end(ap);
}

void EnvImpl::err(int error, const char* fmt, ...) {
  char text[1024];
  text[0] = '\0';
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
  }
  report("%s: %s", text, db_strerror(error));
}

// A failed open leaves core_ null, so the handle still counts as closed: it can be configured
// further and opened again.
int EnvImpl::open(const char* home, uint32_t flags, int mode) {
  return api_guard([&] {
    if (is_open() || (flags & ~kOpenFlags) != 0) return EINVAL;
    const char* dir = home != nullptr && home[0] != '\0' ? home : ".";
    struct stat st;
    if (::stat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (::access(dir, R_OK | W_OK | X_OK) != 0) return errno;
    CorePtr core;
    int rc = open_core(dir, flags, mode, &core);
    if (rc != 0) return rc;
    {
      // Counted only once open_core has succeeded, recovery included, so that the decrement in
      // shutdown always has its match. registry_handles reads the count under this same mutex.
      std::lock_guard<std::mutex> g(core->mu);
      ++core->handles;
    }
    core_ = std::move(core);
    nosync_ = (flags & KDB_ENV_NOSYNC) != 0;
    return 0;
  });
}

int EnvImpl::open_core(const char* home, uint32_t flags, int mode, CorePtr* corep) {
  struct stat st;
  if (::stat(home, &st) != 0) return errno;
  bool create = (flags & KDB_CREATE) != 0;
  bool fresh = false;
  // Runs only if this handle is the one to open the home. When the core is shared, this handle's
  // mode, map size and ceiling go unused, and fresh stays false.
  auto open_lmdb_in = [&](EnvCore* c) {
    Bytes data_path = join_path(home, "data.mdb");
    struct stat dst;
    fresh = ::stat(data_path.c_str(), &dst) != 0;
    if (fresh && !create) return ENOENT;
    c->home = to_bytes(home);
    c->file_mode = mode != 0 ? static_cast<mode_t>(mode) : 0660;
    c->map_ceiling = map_ceiling_ != 0 ? map_ceiling_ : default_map_ceiling();
    // A ceiling of 0 means no cap. Otherwise the smaller value wins: a map_size of 8 GiB under a 4
    // GiB ceiling opens at 4 GiB.
    c->map_size = c->map_ceiling != 0 ? std::min(map_size, c->map_ceiling) : map_size;
    int rc = c->open_lmdb(&c->mdb, &c->lock_fd);
    if (rc != 0) return rc;
    // Both tables and the catalog are set up in one transaction, so a failure part way leaves none
    // of them behind. The commit is also what makes the two dbi handles usable by later
    // transactions.
    WriteTxn w;
    if ((rc = mdb_txn_begin(c->mdb, nullptr, 0, &w.txn)) != 0) return map_mdb_error(rc);
    if ((rc = mdb_dbi_open(w.txn, "main", MDB_CREATE, &c->main_dbi)) != 0) return map_mdb_error(rc);
    if ((rc = mdb_dbi_open(w.txn, "dups", MDB_CREATE | MDB_DUPSORT, &c->dup_dbi)) != 0) return map_mdb_error(rc);
    if ((rc = catalog_init(w.txn, c->main_dbi, true)) != 0) return rc;
    return w.commit();
  };
  CorePtr core;
  bool created = false;
  int rc = registry_acquire(st.st_dev, st.st_ino, open_lmdb_in, &core, &created);
  if (rc != 0) return rc;
  // created says that this handle opened the core, fresh that data.mdb was missing before; a home
  // reopened after a restart has the first without the second.
  if (created && verbose(KDB_VERB_CATALOG)) {
    report("catalog: %s home %s", fresh ? "created in" : "opened in", home);
  } else if (verbose(KDB_VERB_CATALOG)) {
    report("catalog: sharing the open environment of home %s", home);
  }
  // Also runs on a shared core. On failure *corep stays unset and the local reference is dropped
  // on return.
  if ((flags & KDB_RECOVER) != 0) {
    int status = 0;
    recover(core.get(), home, created, &status);
    if (status != 0) return status;
  }
  *corep = std::move(core);
  return 0;
}

// Writes *status only on failure, so the caller must set it to 0 first. Stale reader slots are
// cleared before the write transaction that checks the catalog.
void EnvImpl::recover(EnvCore* core, const char* home, bool fresh, int* status) {
  int dead = 0;
  int rc = mdb_reader_check(core->mdb, &dead);
  if (rc != 0) {
    *status = map_mdb_error(rc);
    return;
  }
  if (verbose(KDB_VERB_RECOVERY)) report("recovery: home %s: %d stale reader slots cleared", home, dead);
  WriteTxn w;
  if ((rc = w.begin(core)) != 0) {
    *status = rc;
    return;
  }
  CatalogReport cr;
  // Temporary databases belong to handles; only when no other handle of
  // this process shares the home can they all be leftovers of a dead one.
  rc = catalog_check(w.txn, core->main_dbi, core->dup_dbi, fresh, &cr);
  // Removals made by the check last only through this commit; a failed check returns without it.
  if (rc == 0) rc = w.commit();
  if (rc != 0) {
    if (verbose(KDB_VERB_RECOVERY)) report("recovery: home %s: catalog check failed: %s", home, db_strerror(rc));
    *status = rc;
    return;
  }
  if (verbose(KDB_VERB_CATALOG)) {
    report("catalog: home %s: %u databases checked, %u temporary databases removed", home, cr.databases,
           cr.temporaries_removed);
  }
  if (verbose(KDB_VERB_RECOVERY)) report("recovery: home %s: complete", home);
}

// Both loops start again from begin() and end only because each call takes its entry out of the
// set. Databases and transactions go before the core they use. A second call, or one on an
// unopened handle, finds nothing to do.
void EnvImpl::shutdown() noexcept {
  while (!dbs.empty()) end_database_by_env(*dbs.begin());
  while (!txns.empty()) kill_txn(*txns.begin());
  if (core_ != nullptr) {
    {
      // The lock's scope closes before the reset below, which may destroy the core and this mutex
      // with it.
      std::lock_guard<std::mutex> g(core_->mu);
      --core_->handles;
    }
    core_.reset();
  }
}

// The handle is gone whatever the result: bad flags yield EINVAL only after it has been deleted.
// It must therefore come from new, as in db_env_create.
int EnvImpl::close(uint32_t flags) {
  shutdown();
  delete this;
  return flags == 0 ? 0 : EINVAL;
}

int EnvImpl::remove(const char* home, uint32_t flags) {
  int rc = api_guard([&] {
    // Comes first so that this handle's own use of the home is not counted in in_use below. Like
    // close, remove uses up the handle even when it fails.
    shutdown();
    if ((flags & ~KDB_FORCE) != 0) return EINVAL;
    // The other members would keep the home: removing it is not replicated.
    if (replica_capture_on()) return EINVAL;
    const char* dir = home != nullptr && home[0] != '\0' ? home : ".";
    struct stat st;
    if (::stat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const bool in_use = registry_handles(st.st_dev, st.st_ino) > 0;
    if (in_use && (flags & KDB_FORCE) == 0) return EBUSY;
    const Bytes paths[] = {join_path(dir, "data.mdb"), join_path(dir, "lock.mdb")};
    int status = 0;
    for (const Bytes& p : paths) {
      // Both files are tried and the first error is kept. A file already missing is no error, so
      // removing an empty home returns 0.
      if (::unlink(p.c_str()) != 0 && errno != ENOENT && status == 0) status = errno;
    }
    // The handles left keep the home's LMDB environment; the next open
    // starts a new one only once neither file is left, since LMDB must
    // never have the same files open twice in one process (a second open
    // reinitialises the lock file under the first).
    if (in_use && status == 0) registry_forget_home(st.st_dev, st.st_ino);
    return status;
  });
  delete this;
  return rc;
}

// Does not ask for an open environment, unlike begin_transaction.
int EnvImpl::create_database(Database** dbp, uint32_t flags) {
  if (dbp == nullptr || flags != 0) return EINVAL;
  return api_guard([&] { return make_database(this, dbp); });
}

int EnvImpl::begin_transaction(Transaction* parent, Transaction** txnp, uint32_t flags) {
  if (txnp == nullptr || !is_open()) return EINVAL;
  if ((flags & ~(KDB_TXN_SYNC | KDB_TXN_NOSYNC | KDB_TXN_NOWAIT)) != 0) return EINVAL;
  // A nested transaction shares its parent's snapshot; a top-level one
  // takes a read slot for as long as it lives, and may not take the last.
  if (parent == nullptr && !core_->long_reader_allowed()) {
    bool first = false;
    {
      // Tested and set under one lock, so that of several threads refused at once a single one
      // reports. The flag sits in the core and is shared by the home's handles; the report itself
      // is written after unlocking.
      std::lock_guard<std::mutex> g(core_->mu);
      first = !core_->reader_refusal_reported;
      core_->reader_refusal_reported = true;
    }
    if (first) {
      err(ENOMEM, "txn_begin: open transactions hold %u read snapshots, all but the %u kept for operations without one",
          kMaxReaders - kReservedReaders, kReservedReaders);
    }
    return ENOMEM;
  }
  return api_guard([&] { return begin_txn(this, parent, txnp, flags); });
}

}  // namespace kestrune::detail

namespace kestrune {

// *envp is assigned only once the handle exists; running out of memory comes back as a status. The
// caller ends the handle through close or remove, its destructor being private.
int db_env_create(Environment** envp, uint32_t flags) {
  if (envp == nullptr || flags != 0) return EINVAL;
  return detail::api_guard([&] {
    *envp = new detail::EnvImpl();
    return 0;
  });
}

}  // namespace kestrune
