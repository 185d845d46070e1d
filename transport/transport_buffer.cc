/*
 * Keeps the live bytes between head_ and end_ of one malloc'd block, adding at the back and
 * consuming from the front. reserve uses the spare tail if it suffices, else moves the live bytes
 * down, else allocates a larger block; capacity_for predicts the resulting size. append copies
 * through reserve, while direct writers follow it with commit.
 */
#include "transport/transport_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kestrune {

TransportBuffer::~TransportBuffer() { std::free(data_); }

// Moving the live bytes to the front is enough when the consumed prefix
// makes the room; a queue drained from the front reuses its memory.
bool TransportBuffer::fits_after_moving(size_t extra) const {
  const size_t live = end_ - head_;
  // With capacity 1,024, head_ 600 and end_ 1,000, moving 400 bytes leaves room for 624. Requiring
  // head_ >= live means a move never copies more than was consumed.
  return capacity_ - live >= extra && head_ >= live;
}

size_t TransportBuffer::capacity_for(size_t extra) const {
  if (capacity_ - end_ >= extra || fits_after_moving(extra)) return capacity_;
  const size_t live = end_ - head_;
  // Keeps the sum within half of SIZE_MAX, so the doubling below cannot overflow.
  if (extra > SIZE_MAX / 2 - live) return 0;
  const size_t wanted = live + extra;
  // From 256, a need of 600 bytes doubles to 512 and then 1,024.
  size_t grown = capacity_ < 256 ? 256 : capacity_;
  while (grown < wanted) grown *= 2;
  return grown;
}

char* TransportBuffer::reserve(size_t extra) {
  if (capacity_ - end_ >= extra) return data_ + end_;
  const size_t live = end_ - head_;
  if (fits_after_moving(extra)) {
    std::memmove(data_, data_ + head_, live);
    head_ = 0;
    end_ = live;
    return data_ + end_;
  }
  const size_t grown = capacity_for(extra);
  if (grown == 0) return nullptr;
  char* fresh = static_cast<char*>(std::malloc(grown));
  if (fresh == nullptr) return nullptr;
  if (live != 0) std::memcpy(fresh, data_ + head_, live);
  std::free(data_);
  data_ = fresh;
  capacity_ = grown;
  head_ = 0;
  end_ = live;
  return data_ + end_;
}

bool TransportBuffer::append(const char* bytes, size_t n) {
  if (n == 0) return true;
  char* at = reserve(n);
  if (at == nullptr) return false;
  std::memcpy(at, bytes, n);
  end_ += n;
  return true;
}

void TransportBuffer::consume(size_t n) {
  head_ += n;
  // Once emptied, the buffer starts at 0 again and its whole capacity is spare.
  if (head_ == end_) head_ = end_ = 0;
}

void TransportBuffer::clear(size_t keep) {
  if (capacity_ > keep) {
    release();
    return;
  }
  head_ = end_ = 0;
}

void TransportBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  head_ = end_ = capacity_ = 0;
}

}  // namespace kestrune
