// The open groups of the process and their ending.
#include "commit_group.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <type_traits>
#include <vector>

#include "kestrune/internal/commit_groups.h"
#include "kept_snapshot.h"

namespace kestrune::detail {
namespace {

std::atomic<bool> g_groups_on{false};
std::atomic<bool> g_defer_meta{true};

// A commit's writes kept by its group, to be applied again should a later
// member's writes break the group's LMDB write transaction.
struct KeptWrites {
  OvMap main;
  OvMap dups;
};
// Moved, never copied, when the kept writes grow.
static_assert(std::is_nothrow_move_constructible_v<KeptWrites>);
struct OpenGroup {
  EnvCore* core;
  std::vector<KeptWrites> kept;
};
// The open groups. A core leaves the list when its group ends, which its
// destruction does first, so no pointer here outlives it.
std::mutex g_open_mu;
std::vector<OpenGroup>* g_open = nullptr;
// The homes whose last durable group waits for a flush (EnvCore's
// unflushed_group). A core leaves it when flushed, which its destruction
// does first. Room for every home is reserved when its group opens, so
// that ending a group never needs memory.
std::vector<EnvCore*>* g_unflushed = nullptr;
// Set when a group failed since the last kdb_end_commit_groups: the
// replies of its members must not claim success.
std::atomic<int> g_failure{0};
// Group ids, the group the latest commit joined, and the failed groups
// (id, failure) kept for kdb_commit_group_status; those below g_kept_from
// are forgotten at the next kdb_end_commit_groups.
uint64_t g_next_group = 1;
uint64_t g_joined = 0;
std::vector<std::pair<uint64_t, int>>* g_failed = nullptr;
uint64_t g_kept_from = 0;
// A failure whose record could not be kept: until the next
// kdb_end_commit_groups but one, every group answers it, since its members
// must not be taken for stored.
int g_unrecorded = 0;
bool g_unrecorded_seen = false;

void note_open(EnvCore* core) {
  std::lock_guard<std::mutex> g(g_open_mu);
  if (g_open == nullptr) g_open = new std::vector<OpenGroup>();
  if (g_unflushed == nullptr) g_unflushed = new std::vector<EnvCore*>();
  g_unflushed->reserve(g_unflushed->size() + g_open->size() + 1);
  g_open->push_back(OpenGroup{core, {}});
}

// Marks group the home's unflushed one, or (group 0) the home as flushed.
void note_unflushed(EnvCore* core, uint64_t group) noexcept {
  std::lock_guard<std::mutex> g(g_open_mu);
  const bool listed = core->unflushed_group != 0;
  core->unflushed_group = group;
  if (g_unflushed == nullptr) return;
  if (group == 0 && listed) {
    std::erase(*g_unflushed, core);
  } else if (group != 0 && !listed) {
    g_unflushed->push_back(core);  // reserved by note_open
  }
}

// Forgets core's open group and the writes it kept.
void note_closed(EnvCore* core) noexcept {
  std::lock_guard<std::mutex> g(g_open_mu);
  if (g_open == nullptr) return;
  std::erase_if(*g_open, [core](const OpenGroup& o) { return o.core == core; });
}

OpenGroup* open_group_of(EnvCore* core) noexcept {
  std::lock_guard<std::mutex> g(g_open_mu);
  for (OpenGroup& o : *g_open) {
    if (o.core == core) return &o;
  }
  return nullptr;
}

void record_failure(uint64_t group, int rc) noexcept {
  int none = 0;
  g_failure.compare_exchange_strong(none, rc);
  std::lock_guard<std::mutex> g(g_open_mu);
  try {
    if (g_failed == nullptr) g_failed = new std::vector<std::pair<uint64_t, int>>();
    g_failed->emplace_back(group, rc);
  } catch (const std::bad_alloc&) {
    g_unrecorded = rc;
  }
}

// Begins core's group LMDB write again holding the kept writes of its
// members, which applied once over the same committed state. 0 with
// core->group_txn set, or the failure (kMapFull when they no longer fit)
// with nothing begun.
int reapply_kept(EnvCore* core, OpenGroup* open) noexcept {
  MDB_txn* w = nullptr;
  int rc = core->begin_write(&w);  // ends no group: none is open
  for (const KeptWrites& k : open->kept) {
    if (rc != 0) break;
    rc = apply_writes(w, core, k.main, k.dups);
  }
  if (rc == 0) {
    core->group_txn = w;
    return 0;
  }
  if (w != nullptr) mdb_txn_abort(w);
  return rc;
}

// After a member's writes failed halfway: the group's LMDB write is thrown
// away and begun again with the writes of the members before it. Should
// that fail too, the group is lost as with a failed flush.
void rebuild_group(EnvCore* core, OpenGroup* open) noexcept {
  mdb_txn_abort(core->group_txn);
  core->group_txn = nullptr;
  if (open->kept.empty()) {
    note_closed(core);
    return;
  }
  int rc = reapply_kept(core, open);
  if (rc == 0) return;
  record_failure(core->group_id, rc == kMapFull ? ENOSPC : rc);
  note_closed(core);
}

// After LMDB refused the group's write for a full map (its transaction
// aborted or ended): grows the map and begins the group again with its
// kept writes. The group's thread is the only one using the store, and no
// write transaction is live. 0, or ENOSPC when the map may grow no further
// (or the kept writes fail to apply again: their failure).
int grow_and_reapply(EnvCore* core, OpenGroup* open) noexcept {
  int rc = core->grow_map();
  if (rc == 0) rc = reapply_kept(core, open);
  return rc == kMapFull || rc == EAGAIN ? ENOSPC : rc;
}

}  // namespace

bool commit_groups_on() noexcept { return g_groups_on.load(std::memory_order_relaxed); }

int group_apply(EnvCore* core, bool durable, Overlay* ov) {
  if (core->group_txn == nullptr) {
    MDB_txn* w = nullptr;
    int rc = core->begin_write(&w);  // ends no group: none is open
    if (rc != 0) return rc;
    try {
      note_open(core);
    } catch (...) {
      mdb_txn_abort(w);
      throw;
    }
    core->group_txn = w;
    core->group_durable = false;
    core->group_id = g_next_group++;
  }
  OpenGroup* open = open_group_of(core);
  // The room first, so that keeping the writes cannot fail once applied;
  // doubled, so that a group of n commits moves its kept writes O(n) times.
  if (open->kept.size() == open->kept.capacity()) open->kept.reserve(std::max<size_t>(16, 2 * open->kept.size()));
  int rc = apply_writes(core->group_txn, core, ov->main, ov->dups);
  // A full map grows, and this commit is applied again on top of the kept
  // writes of the others, until it fits or the map may grow no further.
  while (rc == kMapFull) {
    mdb_txn_abort(core->group_txn);
    core->group_txn = nullptr;
    if ((rc = grow_and_reapply(core, open)) == 0) rc = apply_writes(core->group_txn, core, ov->main, ov->dups);
  }
  if (rc != 0) {
    rebuild_group(core, open);
    return rc == kMapFull ? ENOSPC : rc;
  }
  open->kept.push_back(KeptWrites{std::move(ov->main), std::move(ov->dups)});
  ov->main.clear();
  ov->dups.clear();
  // The group holds the writes past the transaction whose family the charge
  // counts in; they go with the turn.
  ov->charge.release();
  if (durable) core->group_durable = true;
  g_joined = core->group_id;
  return 0;
}

namespace {

// The id of LMDB's last commit on the home.
size_t last_lmdb_commit(EnvCore* core) noexcept {
  MDB_envinfo info{};
  return mdb_env_info(core->mdb, &info) == 0 ? info.me_last_txnid : 0;
}

// A flush meant to carry the unflushed group failed: the group fails with
// it, and unless the disk was merely full, LMDB is opened again before the
// next write, as after a failed meta page write.
void fail_unflushed(EnvCore* core, int rc) noexcept {
  const uint64_t group = core->unflushed_group;
  if (group == 0) return;
  note_unflushed(core, 0);
  record_failure(group, rc);
  if (rc != ENOSPC) core->reopen_due = true;
}

}  // namespace

int flush_group(EnvCore* core) noexcept {
  if (core->unflushed_group == 0) return 0;
  int rc = mdb_env_sync(core->mdb, 1);
  if (rc != 0) {
    rc = map_mdb_error(rc);
    fail_unflushed(core, rc);
    return rc;
  }
  note_unflushed(core, 0);
  return 0;
}

int end_group(EnvCore* core) noexcept {
  MDB_txn* w = core->group_txn;
  if (w == nullptr) return 0;
  core->group_txn = nullptr;
  // A group that is durable, or follows one whose meta page is not yet
  // flushed, commits with its data pages flushed before its meta page is
  // written (so that a power cut never leaves a meta page over pages that
  // did not reach the disk), and that one flush also carries the meta page
  // of the group before. Its own meta page is written unflushed: LMDB's
  // next write transaction reuses only pages freed before its predecessor,
  // so the tree that meta page names survives until a later flush.
  // Without deferring, the meta page goes through LMDB's descriptor that
  // writes through, and the group is durable when its commit returns.
  const bool flush = core->group_durable || core->unflushed_group != 0;
  const bool defer = flush && g_defer_meta.load(std::memory_order_relaxed);
  if (flush == core->nosync_now) {
    mdb_env_set_flags(core->mdb, MDB_NOSYNC, flush ? 0 : 1);
    core->nosync_now = !flush;
  }
  if (defer) mdb_env_set_flags(core->mdb, MDB_NOMETASYNC, 1);
  const size_t before = last_lmdb_commit(core);
  int rc = mdb_txn_commit(w);
  // The commit itself can want pages the map lacks (LMDB's record of free
  // pages); the group is begun again with its kept writes in a grown map.
  while (rc == MDB_MAP_FULL) {
    OpenGroup* open = open_group_of(core);
    if (open == nullptr || (rc = grow_and_reapply(core, open)) != 0) break;
    w = core->group_txn;
    core->group_txn = nullptr;
    rc = mdb_txn_commit(w);
  }
  // Commits outside groups (a program that embeds the store) keep LMDB's
  // own order: durable when their commit returns.
  if (defer) mdb_env_set_flags(core->mdb, MDB_NOMETASYNC, 0);
  note_closed(core);
  const bool map_full = rc == MDB_MAP_FULL;
  rc = map_write_error(core->mdb, rc);
  if (rc != 0) {
    record_failure(core->group_id, rc);
    // A commit refused for want of map or of disk left the group before as
    // it was: its pages were flushed by its own commit, and its meta page,
    // an overwrite, needs no room. A flush now makes it durable, so that it
    // is answered as stored, as its writes are there (and when that flush
    // fails, the group fails with it). Any other failure may have been the
    // flush itself, and a flush that failed once cannot be trusted when
    // tried again.
    if (map_full || rc == ENOSPC) {
      (void)flush_group(core);
    } else {
      fail_unflushed(core, rc);
    }
    return rc;
  }
  if (last_lmdb_commit(core) == before) {
    // LMDB writes nothing for a write transaction that changed no page, and
    // flushes nothing either: the group before still waits.
    return 0;
  }
  drop_kept_snapshots_of_thread(core);
  if (flush) note_unflushed(core, defer && core->group_durable ? core->group_id : 0);
  return 0;
}

}  // namespace kestrune::detail

void kdb_commit_groups(bool on) { kestrune::detail::g_groups_on.store(on); }

void kdb_commit_groups_defer_meta(bool on) { kestrune::detail::g_defer_meta.store(on); }

int kdb_end_commit_groups() {
  using namespace kestrune::detail;
  {
    std::lock_guard<std::mutex> g(g_open_mu);
    if (g_failed != nullptr) {
      std::erase_if(*g_failed, [](const std::pair<uint64_t, int>& f) { return f.first < g_kept_from; });
    }
    g_kept_from = g_next_group;
    if (g_unrecorded != 0 && g_unrecorded_seen) {
      g_unrecorded = 0;
      g_unrecorded_seen = false;
    } else if (g_unrecorded != 0) {
      g_unrecorded_seen = true;
    }
  }
  for (;;) {
    EnvCore* core = nullptr;
    {
      std::lock_guard<std::mutex> g(g_open_mu);
      if (g_open == nullptr || g_open->empty()) break;
      core = g_open->back().core;
    }
    end_group(core);
  }
  return g_failure.exchange(0);
}

namespace kestrune::detail {
uint64_t note_captured_commit() noexcept {
  g_joined = g_next_group++;
  return g_joined;
}
}  // namespace kestrune::detail

uint64_t kdb_commit_group_joined() {
  uint64_t id = kestrune::detail::g_joined;
  kestrune::detail::g_joined = 0;
  return id;
}

bool kdb_commit_group_durable() {
  using namespace kestrune::detail;
  std::lock_guard<std::mutex> g(g_open_mu);
  if (g_open == nullptr) return false;
  return std::any_of(g_open->begin(), g_open->end(), [](const OpenGroup& o) { return o.core->group_durable; });
}

bool kdb_commit_group_flushed(uint64_t group) {
  using namespace kestrune::detail;
  std::lock_guard<std::mutex> g(g_open_mu);
  if (g_unflushed == nullptr) return true;
  return std::none_of(g_unflushed->begin(), g_unflushed->end(),
                      [group](const EnvCore* core) { return core->unflushed_group == group; });
}

int kdb_flush_commit_groups(uint64_t before) {
  using namespace kestrune::detail;
  int first = 0;
  for (size_t at = 0;;) {
    EnvCore* core = nullptr;
    {
      std::lock_guard<std::mutex> g(g_open_mu);
      if (g_unflushed == nullptr) break;
      while (at < g_unflushed->size() && (*g_unflushed)[at]->unflushed_group >= before) ++at;
      if (at >= g_unflushed->size()) break;
      core = (*g_unflushed)[at];
    }
    // A flushed home leaves the list; one whose flush failed leaves it too.
    int rc = flush_group(core);
    if (rc != 0 && first == 0) first = rc;
  }
  return first;
}

int kdb_commit_group_status(uint64_t group) {
  using namespace kestrune::detail;
  std::lock_guard<std::mutex> g(g_open_mu);
  if (g_unrecorded != 0) return g_unrecorded;
  if (g_failed != nullptr) {
    for (const auto& [id, rc] : *g_failed) {
      if (id == group) return rc;
    }
  }
  return 0;
}
