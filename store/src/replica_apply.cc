// A replica set's log entries applied to a home, each exactly once: the
// entry's writes and its index under one LMDB commit, so that a replay after
// a crash, a restore or the engine's start-up skips what the home holds.
#include <kestrune/internal/replica.h>

#include "catalog.h"
#include "environment.h"
#include "kept_snapshot.h"
#include "map_gate.h"
#include "txn.h"

namespace kestrune::detail {
namespace {

// The catalog record of the applied index: [0]'A' -> u64 little-endian.
constexpr char kAppliedTag = 'A';
constexpr size_t kAppliedKeyBytes = kPrefix + 1;
constexpr size_t kAppliedValueBytes = 8;

// Its key, on the stack: the apply allocates nothing of its own.
struct AppliedKey {
  char bytes[kAppliedKeyBytes] = {0, 0, 0, 0, kAppliedTag};
  MDB_val val() { return MDB_val{sizeof bytes, bytes}; }
};

// The applied index as of LMDB transaction t (0 when none is stored).
int read_applied(MDB_txn* t, MDB_dbi main, uint64_t* out) {
  AppliedKey key;
  MDB_val k = key.val(), d;
  int rc = mdb_get(t, main, &k, &d);
  if (rc == MDB_NOTFOUND) {
    *out = 0;
    return 0;
  }
  if (rc != 0) return map_mdb_error(rc);
  if (d.mv_size != kAppliedValueBytes) return KDB_RUNRECOVERY;
  const auto* b = static_cast<const unsigned char*>(d.mv_data);
  uint64_t v = 0;
  for (size_t i = 0; i < kAppliedValueBytes; ++i) v |= uint64_t{b[i]} << (8 * i);
  *out = v;
  return 0;
}

int write_applied(MDB_txn* w, MDB_dbi main, uint64_t index) {
  AppliedKey key;
  char b[kAppliedValueBytes];
  for (size_t i = 0; i < kAppliedValueBytes; ++i) b[i] = static_cast<char>(index >> (8 * i));
  MDB_val k = key.val(), d{sizeof b, b};
  int rc = mdb_put(w, main, &k, &d, 0);
  if (rc == MDB_MAP_FULL) return kMapFull;
  return rc != 0 ? map_mdb_error(rc) : 0;
}

// Whether every op is one a commit can make, so that a set LMDB would refuse
// halfway is refused before anything is begun.
bool valid_ops(const std::vector<KdbReplicaOp>& ops, bool dup) {
  for (const KdbReplicaOp& op : ops) {
    if (op.key.empty() || op.key.size() > kMaxMdbKey) return false;
    if (op.prefix) {
      if (op.present || !op.value.empty()) return false;
      continue;
    }
    if (dup ? op.value.size() > kMaxMdbKey : !op.present && !op.value.empty()) return false;
  }
  return true;
}

// Every member applies every op as the log has it, whatever databases its
// own process marked removed: the log alone decides the home's state (the
// leader left writes to a removed database out of the log when it took
// them).
int apply_ops(MDB_txn* w, MDB_dbi dbi, bool dup, const std::vector<KdbReplicaOp>& ops) {
  for (const KdbReplicaOp& op : ops) {
    const int rc = op.prefix ? delete_prefix(w, dbi, to_bytes(op.key)) : apply_op(w, dbi, dup, op.present, op.key, op.value);
    if (rc == MDB_MAP_FULL) return kMapFull;
    if (rc != 0) return rc;
  }
  return 0;
}

// One LMDB write transaction for the entry: 0 (applied, or skipped as
// already in the home), kMapFull, or the failure, with nothing written.
int apply_once(EnvCore* core, uint64_t index, const KdbWriteSet* sets, size_t n, bool nosync) {
  MDB_txn* w = nullptr;
  int rc = core->begin_write(&w);
  if (rc != 0) return rc;
  MapUse use;
  uint64_t applied = 0;
  rc = read_applied(w, core->main_dbi, &applied);
  if (rc == 0 && index <= applied) {
    mdb_txn_abort(w);
    return 0;
  }
  for (size_t i = 0; rc == 0 && i < n; ++i) {
    rc = apply_ops(w, core->main_dbi, false, sets[i].main);
    if (rc == 0) rc = apply_ops(w, core->dup_dbi, true, sets[i].dups);
  }
  if (rc == 0) rc = write_applied(w, core->main_dbi, index);
  if (rc != 0) {
    mdb_txn_abort(w);
    return rc;
  }
  return commit_lmdb_write(core, w, nosync);
}

}  // namespace
}  // namespace kestrune::detail

int kdb_replica_apply(kestrune::Environment* env, uint64_t index, const KdbWriteSet* sets, size_t n) {
  using namespace kestrune::detail;
  EnvImpl* e = env != nullptr ? as_embedded(env) : nullptr;
  if (e == nullptr || !e->is_open() || (sets == nullptr && n != 0)) return EINVAL;
  for (size_t i = 0; i < n; ++i) {
    if (!valid_ops(sets[i].main, false) || !valid_ops(sets[i].dups, true)) return EINVAL;
  }
  return api_guard([&] {
    EnvCore* core = e->core();
    // A full map grows and the entry is tried again, as a commit is.
    int rc = with_map_growth(core, [&] { return apply_once(core, index, sets, n, e->nosync()); });
    if (rc == 0) drop_kept_snapshots_of_thread(core);
    return rc == kMapFull ? ENOSPC : rc;
  });
}

int kdb_replica_applied_index(kestrune::Environment* env, uint64_t* out) {
  using namespace kestrune::detail;
  EnvImpl* e = env != nullptr ? as_embedded(env) : nullptr;
  if (e == nullptr || !e->is_open() || out == nullptr) return EINVAL;
  return api_guard([&] {
    EnvCore* core = e->core();
    MDB_txn* snap = nullptr;
    int rc = core->acquire_reader(&snap);
    if (rc != 0) return rc;
    {
      MapUse use;
      rc = read_applied(snap, core->main_dbi, out);
    }
    core->release_reader(snap);
    return rc;
  });
}
