/*
 * Queues bytes in one malloc'd block, the live ones lying between head_ and end_: append adds at
 * the back, consume drops from the front. reserve may move them, so earlier pointers into the
 * block do not outlive it.
 */
#include "server/transport_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kestrune {

TransportBuffer::~TransportBuffer() { std::free(data_); }

char* TransportBuffer::reserve(size_t extra) {
  if (capacity_ - end_ >= extra) return data_ + end_;
  const size_t live = end_ - head_;
  // Moving the live bytes to the front is enough when the consumed prefix
  // makes the room; a queue drained from the front reuses its memory.
  if (capacity_ - live >= extra && head_ >= live) {
    std::memmove(data_, data_ + head_, live);
    head_ = 0;
    end_ = live;
    return data_ + end_;
  }
  // Keeps wanted at or below SIZE_MAX / 2, so the doubling below cannot wrap. With 100 live bytes
  // and 500 extra, a capacity of 256 grows to 1024.
  if (extra > SIZE_MAX / 2 - live) return nullptr;
  size_t wanted = live + extra;
  size_t grown = capacity_ < 256 ? 256 : capacity_;
  while (grown < wanted) grown *= 2;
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
  // On a buffer with no block yet, reserve(0) answers null, which would read as failure below.
  if (n == 0) return true;
  char* at = reserve(n);
  if (at == nullptr) return false;
  std::memcpy(at, bytes, n);
  end_ += n;
  return true;
}

void TransportBuffer::consume(size_t n) {
  head_ += n;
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
