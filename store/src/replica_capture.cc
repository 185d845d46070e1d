// Commits captured for a replica set's log on its leader: their writes kept
// for the server instead of written, their conflict keys held until their
// entry is applied, so that the home only ever holds what the set
// committed.
#include "replica_capture.h"

#include <kestrune/internal/replica.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "commit_group.h"
#include "environment.h"

namespace kestrune::detail {
namespace {

std::atomic<bool> g_capture{false};

// Keeps set as a captured commit of core with a hold of what it owns; the
// ticket is noted only once both are kept.
int keep_capture(EnvCore* core, bool durable, KdbWriteSet&& set, uint64_t family,
                 Vec<std::pair<const Bytes, KeyState>*>* locks, Vec<Bytes>* names) {
  try {
    core->captured.reserve(core->captured.size() + 1);
    core->holds.reserve(core->holds.size() + 1);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  const uint64_t id = note_captured_commit();
  KdbCapturedCommit& commit = core->captured.emplace_back();
  commit.id = id;
  commit.durable = durable;
  commit.writes = std::move(set);
  EnvCore::CapturedHold& hold = core->holds.emplace_back();
  hold.id = id;
  hold.family = family;
  std::lock_guard<std::mutex> g(core->mu);
  if (locks != nullptr) {
    hold.locks.swap(*locks);
    for (auto* key : hold.locks) {
      if (key->second.holder == family) key->second.captured = true;
    }
  }
  if (names != nullptr) hold.names.swap(*names);
  return 0;
}

KdbReplicaOp op_of(bool present, const Bytes& key, const Bytes& value = Bytes(), bool prefix = false) {
  return KdbReplicaOp{present, std::string(key.data(), key.size()), std::string(value.data(), value.size()), prefix};
}

}  // namespace

bool replica_capture_on() noexcept { return g_capture.load(std::memory_order_relaxed); }

int capture_commit(TxnState* root, bool nosync) {
  EnvCore* core = root->core.get();
  KdbWriteSet set;
  try {
    copy_write_set(core, root->ov, &set);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  // The keys stay held by the family, which no live transaction has any
  // more: ending root then releases none of them, and gives none it took
  // over back.
  const int rc = keep_capture(core, !nosync, std::move(set), root->family, &root->locks, nullptr);
  if (rc == 0) {
    std::lock_guard<std::mutex> g(core->mu);
    root->taken_over.clear();
  }
  return rc;
}

bool name_pending(const EnvCore* core, const Bytes& name_key) {
  for (const EnvCore::CapturedHold& hold : core->holds) {
    for (const Bytes& name : hold.names) {
      if (name == name_key) return true;
    }
  }
  return false;
}

int capture_create(EnvCore* core, MDB_txn* w, const Bytes& name_key, TableMeta* meta) {
  // The catalog's counter, past the ids that unsettled creations took.
  uint32_t tid = 0;
  int rc = catalog_new_tid(w, core->main_dbi, &tid);
  if (rc != 0) return rc;
  tid = std::max(tid, core->next_captured_tid);
  if (tid == 0 || tid == UINT32_MAX) return ENOSPC;
  meta->tid = tid;
  KdbWriteSet set;
  Vec<Bytes> names;
  try {
    names.push_back(name_key);
    char next[4];
    put_le32(next, tid + 1);
    // In LMDB's order: name records ('N') before the counter ('T').
    set.main.push_back(op_of(true, name_key, catalog_meta_record(*meta)));
    set.main.push_back(op_of(true, catalog_tid_counter_key(), Bytes(next, 4)));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if ((rc = keep_capture(core, true, std::move(set), 0, nullptr, &names)) != 0) return rc;
  core->next_captured_tid = tid + 1;
  return 0;
}

void add_table_clear(uint32_t tid, KdbWriteSet* set) {
  const Bytes prefix = table_prefix(tid);
  set->main.push_back(op_of(false, prefix, Bytes(), true));
  set->main.push_back(op_of(false, table_meta_key(tid)));
  set->dups.push_back(op_of(false, prefix, Bytes(), true));
}

int capture_catalog_change(EnvCore* core, KdbWriteSet&& set, Vec<Bytes>&& names, const Vec<uint32_t>& dropped) {
  {
    // Room for the marks first: a change once captured must be marked.
    std::lock_guard<std::mutex> g(core->mu);
    try {
      core->dropped.reserve(core->dropped.size() + dropped.size());
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
  Vec<uint32_t> marks;
  try {
    marks = dropped;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  const int rc = keep_capture(core, true, std::move(set), 0, nullptr, &names);
  if (rc != 0) return rc;
  core->holds.back().dropped.swap(marks);
  std::lock_guard<std::mutex> g(core->mu);
  for (uint32_t tid : dropped) core->dropped.insert(tid);
  return 0;
}

int refuse_uncaptured(EnvImpl* env, const char* what) {
  env->report("%s is not served in a replica set", what);
  return EINVAL;
}

}  // namespace kestrune::detail

void kdb_replica_capture(bool on) { kestrune::detail::g_capture.store(on, std::memory_order_relaxed); }

int kdb_replica_take_captured(kestrune::Environment* env, std::vector<KdbCapturedCommit>* out) {
  using namespace kestrune::detail;
  EnvImpl* e = env != nullptr ? as_embedded(env) : nullptr;
  if (e == nullptr || !e->is_open() || out == nullptr) return EINVAL;
  out->clear();
  out->swap(e->core()->captured);
  return 0;
}

int kdb_replica_settle(kestrune::Environment* env, uint64_t up_to, bool applied) {
  using namespace kestrune::detail;
  EnvImpl* e = env != nullptr ? as_embedded(env) : nullptr;
  if (e == nullptr || !e->is_open()) return EINVAL;
  EnvCore* core = e->core();
  auto end = std::find_if(core->holds.begin(), core->holds.end(),
                          [up_to](const EnvCore::CapturedHold& h) { return h.id > up_to; });
  if (end == core->holds.begin()) return 0;
  {
    std::lock_guard<std::mutex> g(core->mu);
    // One number for the settled commits together: every transaction that
    // began before them conflicts with what they wrote.
    const uint64_t seq = ++core->commit_seq;
    for (auto h = core->holds.begin(); h != end; ++h) {
      // A removal that never happened leaves its tables usable.
      if (!applied) {
        for (uint32_t tid : h->dropped) core->dropped.erase(tid);
      }
      for (auto* key : h->locks) {
        // A later capture that took the key over holds it until its own
        // entry is applied.
        if (key->second.holder != h->family) continue;
        key->second.holder = 0;
        key->second.captured = false;
        key->second.last_commit = seq;
      }
    }
  }
  core->holds.erase(core->holds.begin(), end);
  // Once nothing unsettled took a table id, the catalog's counter is right.
  if (std::none_of(core->holds.begin(), core->holds.end(),
                   [](const EnvCore::CapturedHold& h) { return !h.names.empty(); })) {
    core->next_captured_tid = 0;
  }
  {
    std::lock_guard<std::mutex> g(core->mu);
    core->prune_locked();
  }
  return 0;
}
