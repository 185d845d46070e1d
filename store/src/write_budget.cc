// The process-wide budget of write set bytes.
#include "write_budget.h"

#include <atomic>

#include "kestrune/internal/test_hooks.h"
#include "kestrune/store.h"

namespace kestrune::detail {
namespace {

// Handles of different homes may live in different threads.
std::atomic<uint64_t> g_held{0};
std::atomic<uint64_t> g_budget{KDB_WRITE_BUDGET};
std::atomic<uint64_t> g_txn_limit{KDB_TXN_WRITE_LIMIT};

}  // namespace

uint64_t write_budget_limit() noexcept { return g_budget.load(std::memory_order_relaxed); }
uint64_t txn_write_limit() noexcept { return g_txn_limit.load(std::memory_order_relaxed); }

// Releases the old charge before taking over the other's, whose bytes_ is zeroed so that the same
// bytes are not given back twice.
WriteCharge& WriteCharge::operator=(WriteCharge&& o) noexcept {
  if (this != &o) {
    release();
    family_ = o.family_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

BudgetRefusal WriteCharge::take(uint64_t* family, uint64_t n) noexcept {
  // family_ survives a release, so even an emptied charge stays bound to its family until another
  // is moved in.
  if (family_ != nullptr && family_ != family) return BudgetRefusal::kTransaction;  // not ours: refuse
  // n is at most one request plus a key, so the sums cannot overflow.
  if (*family + n > txn_write_limit()) return BudgetRefusal::kTransaction;
  uint64_t held = g_held.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads held, so the limit is tested again. With budget 100, held 90 and n
    // 8, another thread adding 5 makes it 95 + 8, which is refused.
    if (held + n > write_budget_limit()) return BudgetRefusal::kProcess;
  } while (!g_held.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  family_ = family;
  *family += n;
  bytes_ += n;
  return BudgetRefusal::kNone;
}

// The totals may end above their limits; later calls to take are then refused until enough is
// given back.
void WriteCharge::take_anyway(uint64_t* family, uint64_t n) noexcept {
  g_held.fetch_add(n, std::memory_order_relaxed);
  family_ = family;
  *family += n;
  bytes_ += n;
}

void WriteCharge::give(uint64_t n) noexcept {
  // Capped so that the unsigned counters cannot wrap below zero.
  if (n > bytes_) n = bytes_;
  bytes_ -= n;
  *family_ -= n;
  g_held.fetch_sub(n, std::memory_order_relaxed);
}

void WriteCharge::release() noexcept {
  // The test also keeps give from following the null family_ of a charge that never took anything.
  if (bytes_ != 0) give(bytes_);
}

}  // namespace kestrune::detail

void __kdb_set_write_limits(uint64_t budget, uint64_t per_txn) {
  using namespace kestrune;
  // Bytes already held stay charged; a new limit counts from the next take.
  detail::g_budget.store(budget == 0 ? KDB_WRITE_BUDGET : budget);
  detail::g_txn_limit.store(per_txn == 0 ? KDB_TXN_WRITE_LIMIT : per_txn);
}

uint64_t __kdb_write_bytes_held() { return kestrune::detail::g_held.load(); }
