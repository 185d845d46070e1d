// Keeping a snapshot between calls, and giving it back at a commit.
#include "kept_snapshot.h"

#include <algorithm>
#include <mutex>

namespace kestrune::detail {

int KeptSnapshot::take(const CorePtr& core) {
  drop();
  owner_ = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> g(core->mu);
    if (core->kept_readers >= kMaxKeptReaders) return EAGAIN;
    core->kept_snapshots.push_back(this);
    ++core->kept_readers;
  }
  // Listed before the snapshot is taken; unlisted again if none is, also
  // when taking one runs out of memory, since a listed handle that is
  // freed would be found by the next commit's drop_kept_snapshots_of_thread.
  auto unlist = [&] {
    std::lock_guard<std::mutex> g(core->mu);
    std::erase(core->kept_snapshots, this);
    --core->kept_readers;
  };
  MDB_txn* txn = nullptr;
  int rc;
  try {
    rc = core->acquire_reader(&txn);
  } catch (...) {
    unlist();
    throw;
  }
  if (rc != 0) {
    unlist();
    return rc;
  }
  core_ = core;
  txn_ = txn;
  ++serial_;
  return 0;
}

void KeptSnapshot::drop() noexcept {
  if (txn_ == nullptr) return;
  {
    std::lock_guard<std::mutex> g(core_->mu);
    std::erase(core_->kept_snapshots, this);
    --core_->kept_readers;
  }
  core_->release_reader(txn_);
  txn_ = nullptr;
  core_.reset();
}

void drop_kept_snapshots_of_thread(EnvCore* core) noexcept {
  // This thread's own are counted before it gets here.
  if (core->kept_readers.load(std::memory_order_relaxed) == 0) return;
  MDB_txn* stale[kMaxKeptReaders];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> g(core->mu);
    if (core->kept_snapshots.empty()) return;
    const std::thread::id me = std::this_thread::get_id();
    std::erase_if(core->kept_snapshots, [&](KeptSnapshot* k) {
      if (k->owner_ != me || k->txn_ == nullptr || n == kMaxKeptReaders) return false;
      stale[n++] = k->txn_;
      k->txn_ = nullptr;
      // The core lives on in the handle, which is this thread's: it stays
      // valid until the release below.
      return true;
    });
    core->kept_readers -= static_cast<unsigned>(n);
  }
  for (size_t i = 0; i < n; ++i) core->release_reader(stale[i]);
}

}  // namespace kestrune::detail
