// Transaction lifetime, conflict keys and commit.
#include "txn.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <typeinfo>

#include "commit_group.h"
#include "kept_snapshot.h"
#include "map_gate.h"
#include "replica_capture.h"

namespace kestrune::detail {

int commit_lmdb_write(EnvCore* core, MDB_txn* w, bool nosync) {
  if (nosync != core->nosync_now) {
    mdb_env_set_flags(core->mdb, MDB_NOSYNC, nosync ? 1 : 0);
    core->nosync_now = nosync;
  }
  const int rc = mdb_txn_commit(w);
  return rc == MDB_MAP_FULL ? kMapFull : map_write_error(core->mdb, rc);
}

namespace {

// Lets go of root's conflict keys; after a commit that wrote, numbers the
// commit (commit_seq) and records it on each of them.
void release_locks(TxnState* root, bool committed) noexcept {
  EnvCore* core = root->core.get();
  std::lock_guard<std::mutex> g(core->mu);
  const uint64_t commit_seq = committed ? ++core->commit_seq : 0;
  // Keys taken over from a captured commit go back to it: it still waits
  // for its entry.
  for (auto [key, captured_holder] : root->taken_over) {
    if (key->second.holder != root->family) continue;
    key->second.holder = captured_holder;
    key->second.captured = true;
  }
  root->taken_over.clear();
  for (auto* key : root->locks) {
    if (key->second.holder != root->family) continue;
    key->second.holder = 0;
    if (commit_seq != 0) key->second.last_commit = commit_seq;
  }
  root->locks.clear();
  auto lb = core->live_begins.find(root->begin_seq);
  if (lb != core->live_begins.end()) core->live_begins.erase(lb);
  core->prune_locked();
}

// Ends a whole family member: releases the snapshot and locks when st is
// the root. committed: after a commit that wrote.
void finish_root(TxnState* st, bool committed) noexcept {
  if (st->snap != nullptr && !st->snap_is_group) st->core->release_reader(st->snap);
  st->snap = nullptr;
  st->snap_is_group = false;
  release_locks(st, committed);
}

// Unlinks st from its parent, so that the parent no longer names it as its
// nested transaction. Every path that ends a handle calls it: a dead
// family's states are not ended by commit or abort, yet their handles go.
void detach_from_parent(TxnState* st) noexcept {
  if (st->parent != nullptr && st->parent->child == st) st->parent->child = nullptr;
}

// Frees the handles of st's live descendants and marks them ended.
void end_children(TxnState* st) noexcept {
  TxnState* c = st->child;
  st->child = nullptr;
  while (c != nullptr) {
    TxnState* next = c->child;
    c->child = nullptr;
    c->ended = true;
    c->snap = nullptr;
    recycle_overlay(c->env, &c->ov);
    if (c->handle != nullptr) {
      TxnImpl* h = c->handle;
      c->handle = nullptr;
      h->destroy();
    }
    c = next;
  }
}

int apply_space(MDB_txn* w, MDB_dbi dbi, const OvMap& map, bool dup, EnvCore* core) {
  for (const auto& [key, op] : map) {
    if (written_off(core, view_of(key.k))) continue;
    int rc = apply_op(w, dbi, dup, op.present, view_of(key.k), dup ? view_of(key.v) : view_of(op.value));
    if (rc != 0) return rc;
  }
  return 0;
}

// Makes room, before anything is applied, for what recording the commit
// needs: the record of each conflict key is the entry the transaction holds
// already, so only the journal of rewrites may need memory.
void reserve_commit_records(TxnState* root) {
  if (!root->respreads.empty()) {
    EnvCore* core = root->core.get();
    std::lock_guard<std::mutex> g(core->mu);
    // Old rewrites matter only to cursors left standing since then; a
    // bounded journal keeps the common case exact.
    constexpr size_t kKeptRespreads = 1024;
    if (core->respreads.size() > kKeptRespreads) {
      size_t drop = core->respreads.size() / 2;
      core->respreads.erase(core->respreads.begin(), core->respreads.begin() + static_cast<ptrdiff_t>(drop));
      core->respreads_dropped += drop;
    }
    core->respreads.reserve(core->respreads.size() + root->respreads.size());
  }
}

// Hands the committed rewrites to cursors without a transaction; the room
// was reserved before the commit.
void publish_respreads(TxnState* root) noexcept {
  if (root->respreads.empty()) return;
  EnvCore* core = root->core.get();
  std::lock_guard<std::mutex> g(core->mu);
  for (Respread& r : root->respreads) core->respreads.push_back(std::move(r));
  root->respreads.clear();
}

// One LMDB write transaction for the overlay: 0, kMapFull, or the failure.
int write_once(EnvCore* core, const Overlay& ov, bool nosync) {
  MDB_txn* w = nullptr;
  int rc = core->begin_write(&w);
  if (rc != 0) return rc;
  MapUse use;
  if ((rc = apply_writes(w, core, ov.main, ov.dups)) != 0) {
    mdb_txn_abort(w);
    return rc;
  }
  return commit_lmdb_write(core, w, nosync);
}

int apply_overlay(TxnState* st, bool nosync) {
  if (st->ov.empty()) return 0;
  EnvCore* core = st->core.get();
  // Durable when its group ends (kdb_end_commit_groups).
  if (commit_groups_on()) return group_apply(core, !nosync, &st->ov);
  const int rc = with_map_growth(core, [&] { return write_once(core, st->ov, nosync); });
  return rc == kMapFull ? ENOSPC : rc;
}

}  // namespace

bool written_off(const EnvCore* core, std::string_view k) {
  return k.size() >= kPrefix && !core->dropped.empty() && core->dropped.count(get_be32(k.data())) != 0;
}

int apply_op(MDB_txn* w, MDB_dbi dbi, bool dup, bool present, std::string_view k, std::string_view v) {
  MDB_val key = mval(k);
  MDB_val data = mval(v);
  int rc;
  if (present) {
    rc = mdb_put(w, dbi, &key, &data, dup ? MDB_NODUPDATA : 0);
    if (rc == MDB_KEYEXIST) rc = 0;
  } else {
    rc = mdb_del(w, dbi, &key, dup ? &data : nullptr);
    if (rc == MDB_NOTFOUND) rc = 0;
  }
  if (rc == MDB_MAP_FULL) return kMapFull;
  return rc != 0 ? map_mdb_error(rc) : 0;
}

int apply_writes(MDB_txn* w, EnvCore* core, const OvMap& main, const OvMap& dups) {
  int rc = apply_space(w, core->main_dbi, main, false, core);
  return rc != 0 ? rc : apply_space(w, core->dup_dbi, dups, true, core);
}

TxnState::~TxnState() { detach_from_parent(this); }

void recycle_overlay(EnvImpl* env, Overlay* ov) noexcept {
  OverlayPool* pool = env != nullptr ? env->overlay_pool.get() : nullptr;
  if (pool != nullptr) {
    for (OvMap* map : {&ov->main, &ov->dups}) {
      while (!map->empty() && pool->entries.size() < pool->entries.capacity()) {
        OvMap::node_type entry = map->extract(map->begin());
        if (entry.mapped().value.capacity() > OverlayPool::kPooledValueBytes) continue;  // freed here
        pool->entries.push_back(std::move(entry));
      }
    }
  }
  *ov = Overlay();
}

OvMap::node_type pooled_entry(EnvImpl* env, OvKey&& key) {
  if (env != nullptr && env->overlay_pool == nullptr) {
    auto pool = std::unique_ptr<OverlayPool, OverlayPoolDeleter>(new OverlayPool);
    pool->entries.reserve(OverlayPool::kPooledEntries);
    env->overlay_pool = std::move(pool);
  }
  OverlayPool* pool = env != nullptr ? env->overlay_pool.get() : nullptr;
  if (pool == nullptr || pool->entries.empty()) {
    // A map's entries are made only inside it: one made in a scratch map.
    OvMap scratch;
    scratch.emplace(std::move(key), OvOp());
    return scratch.extract(scratch.begin());
  }
  OvMap::node_type entry = std::move(pool->entries.back());
  pool->entries.pop_back();
  entry.key().k.assign(key.k);
  entry.key().v.assign(key.v);
  entry.mapped().present = false;
  entry.mapped().value.clear();
  return entry;
}

Bytes pooled_value(EnvImpl* env) noexcept {
  OverlayPool* pool = env != nullptr ? env->overlay_pool.get() : nullptr;
  if (pool == nullptr || pool->entries.empty()) return Bytes();
  Bytes room = std::move(pool->entries.back().mapped().value);
  room.clear();
  return room;
}

namespace {

void report_write_refusal(TxnState* st, uint64_t n, BudgetRefusal why) {
  TxnState* root = st->root;
  if (root->write_refusal_reported || root->env == nullptr) return;
  root->write_refusal_reported = true;
  if (why == BudgetRefusal::kTransaction) {
    root->env->report("a write of %" PRIu64 " bytes refused (ENOMEM): this transaction's writes hold %" PRIu64
                      " bytes, and one transaction with its nested ones may hold %" PRIu64
                      "; commit in smaller transactions",
                      n, root->family_write_bytes, txn_write_limit());
  } else {
    root->env->report("a write of %" PRIu64 " bytes refused (ENOMEM): the writes of all open transactions would "
                      "pass the %" PRIu64 " bytes they may hold together",
                      n, write_budget_limit());
  }
}

}  // namespace

int charge_write(TxnState* st, uint64_t n) {
  if (n == 0) return 0;
  uint64_t* family = &st->root->family_write_bytes;
  if (st->in_operation && st->operation_charged) {
    st->ov.charge.take_anyway(family, n);
    return 0;
  }
  BudgetRefusal why = st->ov.charge.take(family, n);
  if (why != BudgetRefusal::kNone) {
    report_write_refusal(st, n, why);
    return ENOMEM;
  }
  if (st->in_operation) st->operation_charged = true;
  return 0;
}

void uncharge_write(TxnState* st, uint64_t n) noexcept { st->ov.charge.give(n); }

namespace {

// A new entry of core's conflict keys for lock_key, in a spare entry when
// there is one. mu held.
ConflictKeys::iterator make_conflict_key(EnvCore* core, std::string_view lock_key) {
  if (core->spare_keys.capacity() == 0) core->spare_keys.reserve(kSpareKeys);
  if (core->spare_keys.empty()) return core->keys.emplace(to_bytes(lock_key), KeyState{}).first;
  ConflictKeys::node_type node = std::move(core->spare_keys.back());
  core->spare_keys.pop_back();
  node.key().assign(lock_key.data(), lock_key.size());
  node.mapped() = KeyState{};
  return core->keys.insert(std::move(node)).position;
}

}  // namespace

int take_lock(TxnState* st, char space, std::string_view k) {
  TxnState* root = st->root;
  EnvCore* core = root->core.get();
  // The space tag, then the key: at most one byte more than the longest key.
  char room[1 + kMaxMdbKey];
  room[0] = space;
  const size_t n = std::min(k.size(), kMaxMdbKey);
  std::memcpy(room + 1, k.data(), n);
  const std::string_view lock_key(room, 1 + n);
  const char* why = nullptr;
  {
    std::lock_guard<std::mutex> g(core->mu);
    auto it = core->keys.find(lock_key);
    if (it != core->keys.end() && it->second.holder == root->family) return 0;
    // A single write that reads nothing cannot lose a captured commit's
    // write it did not see: it is ordered after it in the log, and takes
    // the key over until its own entry is applied.
    const bool blind_single = root->single && root->snap == nullptr;
    if (it != core->keys.end() && it->second.holder != 0 && !(it->second.captured && blind_single)) {
      why = "another live transaction wrote it first";
    } else if (it != core->keys.end() && it->second.last_commit > root->begin_seq) {
      why = "a commit since this transaction began wrote it";
    } else {
      const bool made = it == core->keys.end();
      if (made) it = make_conflict_key(core, lock_key);
      const bool taking_over = !made && it->second.holder != 0;
      try {
        // Room for a few at once: most transactions write a handful of keys.
        if (root->locks.capacity() == 0) root->locks.reserve(16);
        if (taking_over) root->taken_over.emplace_back(&*it, it->second.holder);
        root->locks.push_back(&*it);
      } catch (...) {
        if (made) core->keys.erase(it);
        if (taking_over && !root->taken_over.empty() && root->taken_over.back().first == &*it) {
          root->taken_over.pop_back();
        }
        throw;
      }
      it->second.holder = root->family;
      it->second.captured = false;
      return 0;
    }
  }
  // Reported outside the core lock: the error stream may be slow.
  if (root->env != nullptr && root->env->verbose(KDB_VERB_CONFLICT)) {
    // Every conflict key is a space tag followed by a table id.
    uint32_t table = lock_key.size() >= 1 + kPrefix ? get_be32(lock_key.data() + 1) : 0;
    root->env->report("conflict: a write to table %u refused: %s", table, why);
  }
  return KDB_LOCK_DEADLOCK;
}

int txn_state_of(Transaction* txn, EnvImpl* env, TxnState** out) {
  *out = nullptr;
  if (txn == nullptr) return 0;
  // TxnImpl is final: comparing the type is dynamic_cast's answer, cheaper.
  if (typeid(*txn) != typeid(TxnImpl)) return EINVAL;
  auto* t = static_cast<TxnImpl*>(txn);
  TxnState* st = t->state().get();
  if (!st->live() || st->env != env) return EINVAL;
  if (st->child != nullptr) return EINVAL;  // the nested transaction is in charge
  *out = st;
  return 0;
}

static int begin_root(EnvImpl* env, TxnRef* out, bool single, bool reads = true) {
  auto st = std::allocate_shared<TxnState>(StoreAlloc<TxnState>());
  st->env = env;
  st->core = env->core_ref();
  st->single = single;
  EnvCore* core = st->core.get();
  int rc = 0;
  if (!reads) {
    // A write that reads nothing needs no snapshot.
  } else if (single && core->group_txn != nullptr) {
    // Reads through the open group, which holds the latest commits; taking
    // a snapshot would end the group.
    st->snap = core->group_txn;
    st->snap_is_group = true;
  } else if ((rc = core->acquire_reader(&st->snap)) != 0) {
    return rc;
  }
  bool recorded = false;
  {
    std::lock_guard<std::mutex> g(core->mu);
    st->family = core->next_family++;
    st->begin_seq = core->commit_seq;
    try {
      core->live_begins.insert(st->begin_seq);
      recorded = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!recorded) {
    // Released outside the lock: release_reader takes it too.
    if (!st->snap_is_group && st->snap != nullptr) core->release_reader(st->snap);
    st->snap = nullptr;
    return ENOMEM;
  }
  *out = std::move(st);
  return 0;
}

int begin_single(EnvImpl* env, TxnRef* out) { return begin_root(env, out, true); }

int begin_blind_single(EnvImpl* env, TxnRef* out) { return begin_root(env, out, true, false); }

int begin_txn(EnvImpl* env, Transaction* parent, Transaction** txnp, uint32_t flags) {
  TxnRef st;
  if (parent == nullptr) {
    int rc = begin_root(env, &st, false);
    if (rc != 0) return rc;
    TxnImpl* h = nullptr;
    try {
      h = new TxnImpl(st);
      env->txns.insert(h);
    } catch (...) {
      if (h != nullptr) h->destroy();
      abort_state(st.get());
      throw;
    }
    st->handle = h;
    st->nosync = (flags & KDB_TXN_NOSYNC) != 0;
    *txnp = h;
    return 0;
  }
  auto* p = dynamic_cast<TxnImpl*>(parent);
  if (p == nullptr) return EINVAL;
  const TxnRef& ps = p->state();
  if (!ps->live() || ps->env != env || ps->child != nullptr) return EINVAL;
  st = std::allocate_shared<TxnState>(StoreAlloc<TxnState>());
  st->env = env;
  st->core = ps->core;
  st->root = ps->root;
  st->parent = ps;
  st->family = ps->family;
  st->begin_seq = ps->begin_seq;
  st->snap = ps->snap;
  // The child reads its parent's writes from a copy of them, which is
  // charged like the writes themselves.
  if (charge_write(st.get(), ps->ov.charge.bytes()) != 0) return ENOMEM;
  st->ov.main = ps->ov.main;
  st->ov.dups = ps->ov.dups;
  st->respreads = ps->respreads;
  st->nosync = (flags & KDB_TXN_NOSYNC) != 0 || ps->nosync;
  auto* h = new TxnImpl(st);
  st->handle = h;
  ps->child = st.get();
  *txnp = h;
  return 0;
}

int commit_state(TxnState* st, uint32_t flags) {
  if (st->parent != nullptr) {
    // A nested commit hands its writes to the parent.
    TxnState* p = st->parent.get();
    p->ov = std::move(st->ov);
    p->respreads = std::move(st->respreads);
    p->child = nullptr;
    st->ended = true;
    return 0;
  }
  bool nosync = (flags & KDB_TXN_SYNC) == 0 &&
                ((flags & KDB_TXN_NOSYNC) != 0 || st->nosync || (st->env != nullptr && st->env->nosync()));
  // A grouped commit hands its overlay to the group.
  const bool wrote = !st->ov.empty();
  if (wrote && replica_capture_on()) {
    // Nothing is written here: the writes go to the replica set's log and
    // show once its entry is applied.
    const int rc = capture_commit(st, nosync);
    st->ended = true;
    recycle_overlay(st->env, &st->ov);
    finish_root(st, false);
    return rc;
  }
  if (wrote) reserve_commit_records(st);
  int rc = apply_overlay(st, nosync);
  const bool committed = rc == 0 && wrote;
  if (committed) {
    publish_respreads(st);
    drop_kept_snapshots_of_thread(st->core.get());
  }
  st->ended = true;
  recycle_overlay(st->env, &st->ov);
  finish_root(st, committed);
  return rc;
}

void abort_state(TxnState* st) noexcept {
  if (st->parent != nullptr) {
    st->parent->child = nullptr;
  } else if (!st->dead) {
    finish_root(st, false);
  }
  st->ended = true;
  recycle_overlay(st->env, &st->ov);
}

int TxnImpl::commit(uint32_t flags) {
  TxnRef keep = st_;
  TxnState* st = st_.get();
  int rc;
  if ((flags & ~(KDB_TXN_SYNC | KDB_TXN_NOSYNC | KDB_TXN_NOWAIT)) != 0) {
    rc = EINVAL;
    end_children(st);
    if (st->live()) abort_state(st);
  } else if (!st->live()) {
    rc = EINVAL;
    end_children(st);
  } else {
    // Open nested transactions commit with their parent, innermost first.
    rc = 0;
    while (st->child != nullptr) {
      TxnState* c = st;
      while (c->child != nullptr) c = c->child;
      int crc = api_guard([&] { return commit_state(c, 0); });
      if (crc != 0 && rc == 0) rc = crc;
      if (c->handle != nullptr) {
        TxnImpl* h = c->handle;
        c->handle = nullptr;
        h->destroy();
      }
    }
    if (rc == 0) {
      rc = api_guard([&] { return commit_state(st, flags); });
    }
    if (st->live() || (!st->ended && rc != 0)) abort_state(st);
  }
  detach_from_parent(st);
  if (st->parent == nullptr && st->env != nullptr) st->env->txns.erase(this);
  st->handle = nullptr;
  delete this;
  return rc;
}

int TxnImpl::abort() {
  TxnRef keep = st_;
  TxnState* st = st_.get();
  bool was_live = st->live();
  end_children(st);
  if (!st->ended) abort_state(st);
  detach_from_parent(st);
  if (st->parent == nullptr && st->env != nullptr) st->env->txns.erase(this);
  st->handle = nullptr;
  delete this;
  return was_live ? 0 : EINVAL;
}

void kill_txn(TxnImpl* txn) noexcept {
  TxnState* st = txn->state().get();
  if (st->env != nullptr) st->env->txns.erase(txn);
  if (!st->ended) finish_root(st, false);
  for (TxnState* c = st; c != nullptr; c = c->child) {
    c->dead = true;
    c->env = nullptr;
    c->core.reset();
    c->snap = nullptr;
    c->ov = Overlay();
  }
}

}  // namespace kestrune::detail
