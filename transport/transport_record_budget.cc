/*
 * Charges bytes to one shared total.
 */
#include "transport/transport_record_budget.h"

namespace kestrune {

bool RecordBudget::take(size_t n) {
  // Testing used_ + n instead could wrap around.
  if (n > limit_ - used_) return false;
  used_ += n;
  return true;
}

}  // namespace kestrune
