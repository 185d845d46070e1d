// A transaction's write set taken out for a replica set's log.
#include <kestrune/internal/replica.h>

#include <typeinfo>

#include "replica_capture.h"
#include "txn.h"

namespace kestrune::detail {
namespace {

// Appends the ops of one overlay space that the commit would write.
void copy_space(const EnvCore* core, const OvMap& map, bool dup, std::vector<KdbReplicaOp>* out) {
  out->reserve(map.size());
  for (const auto& [key, op] : map) {
    if (written_off(core, view_of(key.k))) continue;
    KdbReplicaOp& to = out->emplace_back();
    to.present = op.present;
    to.key.assign(key.k.data(), key.k.size());
    // A duplicate is named by its pair; a plain delete carries no value.
    if (dup) {
      to.value.assign(key.v.data(), key.v.size());
    } else if (op.present) {
      to.value.assign(op.value.data(), op.value.size());
    }
  }
}

}  // namespace

void copy_write_set(const EnvCore* core, const Overlay& ov, KdbWriteSet* out) {
  copy_space(core, ov.main, false, &out->main);
  copy_space(core, ov.dups, true, &out->dups);
}

}  // namespace kestrune::detail

int kdb_txn_write_set(kestrune::Transaction* txn, KdbWriteSet* out) {
  using namespace kestrune::detail;
  if (txn == nullptr || out == nullptr) return EINVAL;
  // TxnImpl is final: comparing the type is dynamic_cast's answer.
  if (typeid(*txn) != typeid(TxnImpl)) return EINVAL;
  const TxnState* st = static_cast<TxnImpl*>(txn)->state().get();
  if (!st->live() || st->parent != nullptr || st->child != nullptr || st->core == nullptr) return EINVAL;
  return api_guard([&] {
    out->main.clear();
    out->dups.clear();
    copy_write_set(st->core.get(), st->ov, out);
    return 0;
  });
}
