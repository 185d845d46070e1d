/*
 * Allows five lines per window of 60 s, carrying the refused count across windows until a line
 * passes.
 */
#include "transport/report_rate.h"

namespace kestrune {

bool ReportRate::allow(int64_t now_ms, uint64_t* left_out) {
  const std::lock_guard<std::mutex> hold(lock_);
  // Tested first: now_ms - INT64_MIN would overflow for now_ms >= 0.
  if (window_start_ == INT64_MIN || now_ms - window_start_ >= 60'000) {
    window_start_ = now_ms;
    lines_ = 0;
  }
  if (lines_ == kLinesPerMinute) {
    ++left_out_;
    return false;
  }
  ++lines_;
  *left_out = left_out_;
  left_out_ = 0;
  return true;
}

}  // namespace kestrune
