// The memory that transactions' write sets (overlays) may hold until they
// commit. Each put and delete is bounded by the size of one request, their
// sum in one transaction is not: without a bound one caller could write
// fresh keys until the process runs out of memory. Every live write set is
// charged what it holds; one family of transactions may hold at most
// KDB_TXN_WRITE_LIMIT bytes and all families of the process together at most
// KDB_WRITE_BUDGET.
#ifndef KESTRUNE_STORE_WRITE_BUDGET_H
#define KESTRUNE_STORE_WRITE_BUDGET_H

#include <cstddef>
#include <cstdint>

namespace kestrune::detail {

// What one overlay entry costs beyond its key and value bytes: the tree
// node, the strings' headers and the conflict key the write holds.
constexpr uint64_t kOverlayEntryOverhead = 192;

// Why a charge was refused.
enum class BudgetRefusal { kNone, kTransaction, kProcess };

// The bytes one overlay holds, charged to its transaction family and to the
// process-wide budget until the charge is released (on destruction, on
// assignment over it, or by release()). Moving hands the charge over.
class WriteCharge {
 public:
  WriteCharge() = default;
  WriteCharge(const WriteCharge&) = delete;
  WriteCharge& operator=(const WriteCharge&) = delete;
  WriteCharge(WriteCharge&& o) noexcept : family_(o.family_), bytes_(o.bytes_) { o.bytes_ = 0; }
  WriteCharge& operator=(WriteCharge&& o) noexcept;
  ~WriteCharge() { release(); }

  // Adds n bytes, counted in *family (the family's total, which must outlive
  // this charge) and in the process budget. kNone when taken; otherwise
  // nothing is charged and the answer says which limit would be passed.
  BudgetRefusal take(uint64_t* family, uint64_t n) noexcept;
  // Adds n bytes whatever the limits (the rest of an operation whose first
  // write was admitted).
  void take_anyway(uint64_t* family, uint64_t n) noexcept;
  // Gives back n of the bytes held (an entry that shrank).
  void give(uint64_t n) noexcept;
  void release() noexcept;
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t* family_ = nullptr;
  uint64_t bytes_ = 0;
};

// The limits in force: KDB_WRITE_BUDGET and KDB_TXN_WRITE_LIMIT unless a
// test has lowered them.
uint64_t write_budget_limit() noexcept;
uint64_t txn_write_limit() noexcept;

}  // namespace kestrune::detail

#endif
