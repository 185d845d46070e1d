/*
 * Reserves bytes with a compare-and-swap retry loop.
 */
#include "transport/transport_record_budget.h"

namespace kestrune {

bool RecordBudget::take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Unlike used + n, this cannot overflow: take never raises used past limit_.
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace kestrune
