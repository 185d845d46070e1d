// A bound on how often lines about refused peers reach standard error: a
// peer that retries (or many at once) must not fill the log. A few lines a
// minute go out; the next one after a quiet spell says how many were left
// out. Connections served by different I/O threads share one, so it locks.
#ifndef KESTRUNE_TRANSPORT_REPORT_RATE_H
#define KESTRUNE_TRANSPORT_REPORT_RATE_H

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kestrune {

class ReportRate {
 public:
  static constexpr size_t kLinesPerMinute = 5;
  // True when a line may be written at `now_ms` (monotonic); then
  // *left_out is the number refused since the last one that was allowed.
  bool allow(int64_t now_ms, uint64_t* left_out);

 private:
  std::mutex lock_;
  int64_t window_start_ = INT64_MIN;
  size_t lines_ = 0;
  uint64_t left_out_ = 0;
};

}  // namespace kestrune

#endif
