// The per-home, per-process state shared by every Environment handle open on
// one home: the LMDB environment, its two LMDB databases, and the conflict
// bookkeeping that gives first-writer-wins across all transactions of the
// process. LMDB must never be opened twice in one process, so the registry
// (env_registry.cc) hands out at most one EnvCore per home directory.
#ifndef KESTRUNE_STORE_ENV_CORE_H
#define KESTRUNE_STORE_ENV_CORE_H

#include <lmdb.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <set>
#include <type_traits>
#include <unordered_set>

#include <kestrune/internal/replica.h>

#include "os_alloc.h"

namespace kestrune::detail {

// LMDB read slots per home. Every live top-level transaction holds one for
// its snapshot; single operations, and cursors without a transaction at each
// step, hold one for the call; spare_readers keep theirs.
constexpr unsigned kMaxReaders = 4096;
// Slots that top-level transactions may not take, so that single
// operations and transaction-less cursor steps always find one however many
// transactions are open: more than the spares (16) plus what one call can
// hold at once (a join over many cursors without a transaction takes one per
// cursor).
constexpr unsigned kReservedReaders = 128;
// Reset snapshots kept for reuse (EnvCore::spare_readers).
constexpr size_t kSpareReaders = 16;
// Pruned conflict-key entries kept for reuse (EnvCore::spare_keys).
constexpr size_t kSpareKeys = 1024;
// Snapshots that handles may keep between calls (kept_snapshot.h), out of
// the reserved slots (the rest stay for single operations): a read past
// this takes a snapshot for the call instead.
constexpr unsigned kMaxKeptReaders = 32;

// Not noexcept on purpose: libstdc++ then keeps each key's hash in its
// node, so that growing and pruning a table never hash a key again.
struct BytesHash {
  using is_transparent = void;  // lookups by std::string_view need no Bytes
  size_t operator()(const Bytes& b) const { return std::hash<std::string_view>()(view_of(b)); }
  size_t operator()(std::string_view b) const { return std::hash<std::string_view>()(b); }
};

// What the core knows of one conflict key: the live top-level transaction
// that holds it (0: none) and the commit_seq of the last commit that wrote
// it (0: none since the entry was made). On a replica set's leader the
// holder may be a captured commit whose entry is not applied yet
// (`captured`).
struct KeyState {
  uint64_t holder = 0;
  uint64_t last_commit = 0;
  bool captured = false;
};
using ConflictKeys = std::unordered_map<Bytes, KeyState, BytesHash, std::equal_to<>,
                                        StoreAlloc<std::pair<const Bytes, KeyState>>>;

// Which LMDB database a key lives in; part of every conflict key.
enum class Space : char { kMain = 'm', kDups = 'd' };

// A rewrite of one key's unsorted duplicates with fresh order words (when
// insertions have used up the room between two neighbours): each entry's
// identity before and after, in order. Cursors standing in the key follow
// it, so that the rewrite never moves them.
struct Respread {
  Bytes k;
  Vec<std::pair<Bytes, Bytes>> moves;  // old entry value -> new entry value
};

class KeptSnapshot;

struct EnvCore {
  dev_t dev = 0;
  ino_t ino = 0;
  MDB_env* mdb = nullptr;
  MDB_dbi main_dbi = 0;  // plain keys: [table id][user key] -> value
  MDB_dbi dup_dbi = 0;   // sorted duplicates: [table id][user key] -> each datum
  bool in_registry = false;

  // Guards everything below: handles on one home may live in different
  // threads even though each handle is single-threaded.
  std::mutex mu;
  int handles = 0;           // open Environment handles on this home
  uint64_t commit_seq = 0;   // bumped by every commit of this process
  uint64_t next_family = 1;  // ids of top-level transactions
  bool nosync_now = false;   // LMDB's MDB_NOSYNC as currently set

  // Every conflict key a live transaction holds or a commit wrote. A key
  // is held until its transaction ends; entries that nobody holds and whose
  // last commit is older than every live transaction are pruned. Elements
  // of an unordered map keep their address, so transactions point at the
  // entries they hold.
  ConflictKeys keys;
  size_t prune_at = 1024;
  // Entries pruned from keys, kept to be used again for other keys (with
  // the room their key had): a write that takes a new conflict key then
  // allocates nothing. At most kSpareKeys; room for that many is made with
  // the first conflict key, so that pruning never allocates.
  Vec<ConflictKeys::node_type> spare_keys;
  // Begin sequence of every live top-level transaction.
  std::multiset<uint64_t, std::less<>, StoreAlloc<uint64_t>> live_begins;
  // Tables removed while handles may still name them.
  std::unordered_set<uint32_t, std::hash<uint32_t>, std::equal_to<>, StoreAlloc<uint32_t>> dropped;
  // Rewrites made by commits, oldest first, for cursors without a
  // transaction; respreads_dropped counts those no longer kept.
  Vec<Respread> respreads;
  uint64_t respreads_dropped = 0;
  // Reset read transactions kept for reuse: renewing one is much cheaper
  // than beginning a new snapshot.
  Vec<MDB_txn*> spare_readers;
  // Snapshots handed out by acquire_reader and not yet released, and how
  // many of them cursors keep between steps (acquire_kept_reader).
  unsigned readers_in_use = 0;
  // Atomic so that a commit may see without the lock that no handle keeps one.
  std::atomic<unsigned> kept_readers{0};
  // The snapshots handles keep (kept_snapshot.h), kept_readers of them.
  Vec<KeptSnapshot*> kept_snapshots;
  // Set once a transaction has been refused for want of a read slot, so
  // that the refusal is reported once per home, not once per call.
  bool reader_refusal_reported = false;
  // The open commit group (commit_group.h): its LMDB write transaction, and
  // whether a member was durable. Used from one thread only.
  MDB_txn* group_txn = nullptr;
  bool group_durable = false;
  uint64_t group_id = 0;
  // The home's last durable group when its meta page is written but not yet
  // flushed (0: none), and whether a failed flush wants LMDB reopened before
  // the next write (commit_group.h).
  uint64_t unflushed_group = 0;
  bool reopen_due = false;
  // How LMDB was opened on this home, kept for reopen_after_panic.
  Bytes home;
  mode_t file_mode = 0660;
  // A descriptor of lock.mdb opened after LMDB's (allocate_lock_file),
  // closed only after LMDB is: closing any descriptor of a file drops every
  // fcntl lock the process holds on it, and without LMDB's lock another
  // process opening the home would take it for unused and reset its reader
  // table under this one.
  int lock_fd = -1;
  uint64_t map_size = 0;  // the map as last set: the first size, then each growth
  // How far the map may grow (0: as far as the file system holds), fixed by
  // the handle that opened the home in this process.
  uint64_t map_ceiling = 0;
  // A replica set's leader (replica_capture.cc): the commits captured for
  // the log and not yet taken by the server, and those taken whose conflict
  // keys stay held (with any database name they create) until their entry
  // is applied or fails. Used from the server's thread only.
  struct CapturedHold {
    uint64_t id = 0;
    uint64_t family = 0;
    Vec<std::pair<const Bytes, KeyState>*> locks;
    // The catalog names this commit creates, renames or removes: no other
    // catalog change or open may touch them until it is settled.
    Vec<Bytes> names;
    // The tables it removes, marked removed since it was captured.
    Vec<uint32_t> dropped;
  };
  std::vector<KdbCapturedCommit> captured;
  std::vector<CapturedHold> holds;  // by id, oldest first
  uint32_t next_captured_tid = 0;   // 0: the catalog's own counter
  // Copies of the home prepared and not yet released (backup.cc). A copy
  // reads the map on a thread of its own without the map gate, since it may
  // run for long and the server must never wait for it; the map does not
  // grow while one is out.
  int copies_out = 0;

  ~EnvCore();

  // A read snapshot of the latest committed state, after ending the home's
  // commit group. 0 or an error code.
  int acquire_reader(MDB_txn** txnp);
  // The id of the latest transaction committed to the home by any process;
  // equal to a snapshot's mdb_txn_id while nothing has been committed since
  // it was taken. The caller holds a MapUse (the meta pages are read
  // through the map).
  uint64_t latest_txnid() const noexcept {
    MDB_envinfo info;
    return mdb_env_info(mdb, &info) == 0 ? info.me_last_txnid : 0;
  }
  // True while a new top-level transaction may take a snapshot without
  // eating into the reserved slots.
  bool long_reader_allowed();

  // Makes an LMDB environment and opens it on home with the settings above
  // and the lock file allocated whole. 0 with *out set and *lock_fdp a
  // descriptor of the lock file that must stay open until after the
  // environment is closed, or an error code with nothing left open.
  int open_lmdb(MDB_env** out, int* lock_fdp) const;
  // Begins an LMDB write transaction, after ending the home's commit group,
  // recovering first from a fatal error (see reopen_after_panic). 0 or an
  // error code.
  int begin_write(MDB_txn** txnp);
  // When a meta page write fails (a disk that cannot take it), LMDB marks
  // its environment fatal and refuses every later transaction with
  // MDB_PANIC, although the data file still holds the last good commit.
  // This reopens LMDB on the home, which makes it usable again with
  // exactly what was acknowledged. It can only while no snapshot is live
  // (those point into the old environment): 0 when reopened, else
  // KDB_RUNRECOVERY, and the next transaction tries again. The reopen
  // closes the old environment's lock file, which drops every lock the
  // process holds on it, so LMDB's locks are taken again on lock_fd.
  int reopen_after_panic();
  // reopen_after_panic, after giving back the snapshots that handles of the
  // calling thread keep (kept_snapshot.h). Those of other threads' handles
  // hold it back until their next read or their close.
  int recover_from_panic();
  void release_reader(MDB_txn* txn) noexcept;
  // acquire_reader without the recovery; answers LMDB's code.
  int try_acquire_reader(MDB_txn** txnp);
  // One try of each, answering LMDB's code (MDB_MAP_RESIZED included).
  int begin_reader(MDB_txn** txnp);
  int begin_lmdb_write(MDB_txn** txnp);

  // After LMDB refused a write for a full map (kMapFull): doubles the map,
  // but never past the data file's size plus the free space of its file
  // system less a small reserve (room for the deletes that free space),
  // nor past map_ceiling. Only between LMDB write transactions of
  // this thread, outside every MapUse (map_growth.cc says why that is
  // safe). 0 when grown, so that the refused write may be tried again;
  // EAGAIN when another thread's write transaction is live, so that it
  // may be tried again once that one has ended; ENOSPC when the map is as
  // large as it may be, a copy of the home is out, or the calling thread
  // holds a MapUse.
  int grow_map() noexcept;
  // After LMDB answered MDB_MAP_RESIZED (another process grew the home):
  // takes the size the home has now. 0, or LMDB's code.
  int adopt_map_size() noexcept;

  // Forgets the keys no live transaction holds or can conflict with. mu
  // held.
  void prune_locked();
};

// A write refused because the map is full, kept apart from ENOSPC so that
// the writer grows the map (EnvCore::grow_map) and tries again; ENOSPC for
// anyone who cannot.
constexpr int kMapFull = MDB_MAP_FULL;

// The first map of a home opened in this process (4 GiB; lowered by a test
// hook, __kdb_set_first_map_size).
uint64_t first_map_size() noexcept;
// The ceiling of homes whose opening handle set none (kdb_set_map_ceiling);
// 0: none.
uint64_t default_map_ceiling() noexcept;

// LMDB's codes mapped onto the library's.
int map_mdb_error(int rc);
// The same for the result of committing a write to env. LMDB answers EIO
// when the disk takes only part of a write, which is how a filling disk
// first shows; when the file system of env is then (nearly) full, that is
// ENOSPC. The environment stays usable: the refused commit wrote no meta
// page, and writes succeed again once space is freed.
int map_write_error(MDB_env* env, int rc);
// Allocates the whole lock file of the LMDB environment at home, so that
// a reader slot never lands on a page a full disk cannot supply (a store
// through the lock file's mapping would raise SIGBUS). 0 with *fdp the
// descriptor it used, to be closed only after the environment (see
// EnvCore::lock_fd); or ENOSPC or another errno, with nothing left open,
// when it cannot. File systems without preallocation answer 0.
int allocate_lock_file(const char* home, int* fdp);
// Takes again, through fd (a descriptor of a home's lock.mdb), the fcntl
// locks that LMDB holds for a process with the home open, after a close of
// another descriptor of that file dropped them. 0 or an errno value.
int retake_lmdb_locks(int fd);

using CorePtr = std::shared_ptr<EnvCore>;

// A borrowed int(EnvCore*) callable; it must outlive the call it is passed
// to.
class CoreOpener {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CoreOpener>)
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the requires clause keeps CoreOpener itself out
  CoreOpener(F&& f) noexcept
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, EnvCore* core) { return (*static_cast<std::remove_reference_t<F>*>(obj))(core); }) {}
  int operator()(EnvCore* core) const { return call_(obj_, core); }

 private:
  void* obj_;
  int (*call_)(void*, EnvCore*);
};

// The registry: the EnvCore of the home directory identified by (dev, ino).
// When none is live, a fresh core is made and handed to open, which opens
// LMDB in it and answers 0 or an error; the core is published only once
// open has succeeded, so every other caller either shares an opened core or
// waits until the opening has ended (and opens the home itself if it
// failed). 0 with *corep set and *created telling whether this call opened
// it; else open's error, with nothing published and the fresh core
// destroyed. ENOMEM when memory for the core or its slot runs out, or when
// open throws std::bad_alloc (open may allocate freely): no exception
// leaves this call, and an opening cut short lets the waiting callers go on.
int registry_acquire(dev_t dev, ino_t ino, CoreOpener open, CorePtr* corep, bool* created) noexcept;
// Drops the registry's entry so that the next open of the home starts a new
// LMDB environment (after a forced remove).
void registry_forget(EnvCore* core);
// Drops the home's entry whoever holds it (a forced remove).
void registry_forget_home(dev_t dev, ino_t ino);
// Live handle count of the home's core, 0 when no core is registered.
int registry_handles(dev_t dev, ino_t ino);
// The home's opened core, or null when none is registered (or it is still
// being opened).
CorePtr registry_find(dev_t dev, ino_t ino);

}  // namespace kestrune::detail

#endif
