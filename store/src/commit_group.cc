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
  }
  int rc = mdb_txn_begin(core->mdb, core->group_txn, 0, txnp);
  if (rc != 0) return map_mdb_error(rc);
  if (durable) core->group_durable = true;
  return 0;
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
  }
  return rc;
}

}  // namespace kestrune::detail

void kdb_commit_groups(bool on) { kestrune::detail::g_groups_on.store(on); }

int kdb_end_commit_groups() {
  using namespace kestrune::detail;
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
