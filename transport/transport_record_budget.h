// The memory that the records of all connections of one transport may hold
// together: records still arriving and those waiting to be served.
//
// Each connection alone is bounded by the record limit and the assembly
// timeout, but many connections each holding half of a large record could
// otherwise exhaust the host. Small buffers are free: a record buffer of at
// most `free_bytes` is not charged, so ordinary calls never meet the budget,
// however much of it large records hold. The count is shared by the I/O
// threads, so it is kept atomically.
#ifndef KESTRUNE_TRANSPORT_TRANSPORT_RECORD_BUDGET_H
#define KESTRUNE_TRANSPORT_TRANSPORT_RECORD_BUDGET_H

#include <atomic>
#include <cstddef>

namespace kestrune {

class RecordBudget {
 public:
  RecordBudget(size_t limit, size_t free_bytes) : limit_(limit), free_bytes_(free_bytes) {}
  RecordBudget(const RecordBudget&) = delete;
  RecordBudget& operator=(const RecordBudget&) = delete;

  // What a record buffer of `capacity` bytes counts against the budget: all
  // of it once it is larger than free_bytes, else nothing.
  size_t charge_of(size_t capacity) const { return capacity > free_bytes_ ? capacity : 0; }
  // Counts `n` more bytes and answers true, or answers false and counts
  // nothing when they would take the total past the limit.
  bool take(size_t n);
  // Gives back `n` bytes counted earlier.
  void give_back(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  size_t free_bytes_;
  std::atomic<size_t> used_{0};
};

}  // namespace kestrune

#endif
