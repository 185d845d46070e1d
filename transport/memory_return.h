// Gives the memory of closed connections back to the system.
//
// Each connection's buffers and state come from the C library's heap, which
// keeps what is freed for later allocations: after a burst of thousands of
// connections has ended, the process would hold their pages for good. Once
// the open connections have fallen to half of their last peak (and that
// peak was large enough to matter), the heap's free pages are returned.
#ifndef KESTRUNE_TRANSPORT_MEMORY_RETURN_H_
#define KESTRUNE_TRANSPORT_MEMORY_RETURN_H_

#include <cstddef>

namespace kestrune {

class MemoryReturn {
 public:
  // Peaks below this many connections hold too little to be worth a trim.
  static constexpr size_t kPeakFloor = 256;

  // A connection opened: `open` are open now.
  void opened(size_t open) noexcept;
  // Connections closed: `open` are left. Trims the heap when they are at
  // most half of the peak; true when it did.
  bool closed(size_t open) noexcept;

 private:
  size_t peak_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_TRANSPORT_MEMORY_RETURN_H_
