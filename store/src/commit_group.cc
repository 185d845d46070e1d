// The open groups of the process and their ending.
#include "commit_group.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace kestrune::detail {
namespace {

std::atomic<bool> g_groups_on{false};
// The cores with an open group. A core leaves the list when its group
// ends, which its destruction does first, so no pointer here outlives it.
std::mutex g_open_mu;
std::vector<EnvCore*>* g_open = nullptr;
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
  if (g_open == nullptr) g_open = new std::vector<EnvCore*>();
  g_open->push_back(core);
}

void note_closed(EnvCore* core) noexcept {
  std::lock_guard<std::mutex> g(g_open_mu);
  if (g_open == nullptr) return;
  g_open->erase(std::remove(g_open->begin(), g_open->end(), core), g_open->end());
}

}  // namespace

bool commit_groups_on() noexcept { return g_groups_on.load(std::memory_order_relaxed); }

int group_member_begin(EnvCore* core, bool durable, MDB_txn** txnp) {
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
  int rc = mdb_txn_begin(core->mdb, core->group_txn, 0, txnp);
  if (rc != 0) return map_mdb_error(rc);
  if (durable) core->group_durable = true;
  return 0;
}

int group_member_commit(EnvCore* core, MDB_txn* txn) {
  int rc = map_mdb_error(mdb_txn_commit(txn));
  if (rc == 0) g_joined = core->group_id;
  return rc;
}

int end_group(EnvCore* core) noexcept {
  MDB_txn* w = core->group_txn;
  if (w == nullptr) return 0;
  core->group_txn = nullptr;
  note_closed(core);
  // A durable group commits as LMDB's durable commits do: data pages flushed
  // before the meta page is written, so that a power cut never leaves a
  // meta page over pages that did not reach the disk.
  bool nosync = !core->group_durable;
  if (nosync != core->nosync_now) {
    mdb_env_set_flags(core->mdb, MDB_NOSYNC, nosync ? 1 : 0);
    core->nosync_now = nosync;
  }
  int rc = map_write_error(core->mdb, mdb_txn_commit(w));
  if (rc != 0) {
    int none = 0;
    g_failure.compare_exchange_strong(none, rc);
    std::lock_guard<std::mutex> g(g_open_mu);
    try {
      if (g_failed == nullptr) g_failed = new std::vector<std::pair<uint64_t, int>>();
      g_failed->emplace_back(core->group_id, rc);
    } catch (const std::bad_alloc&) {
      g_unrecorded = rc;
    }
  }
  return rc;
}

}  // namespace kestrune::detail

void kdb_commit_groups(bool on) { kestrune::detail::g_groups_on.store(on); }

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
      core = g_open->back();
    }
    end_group(core);
  }
  return g_failure.exchange(0);
}

uint64_t kdb_commit_group_joined() {
  uint64_t id = kestrune::detail::g_joined;
  kestrune::detail::g_joined = 0;
  return id;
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
