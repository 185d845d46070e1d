// A growable byte buffer with a consumed front: the connection's read-ahead,
// its record under assembly and its queue of unsent replies.
#ifndef KESTRUNE_TRANSPORT_TRANSPORT_BUFFER_H
#define KESTRUNE_TRANSPORT_TRANSPORT_BUFFER_H

#include <cstddef>

namespace kestrune {

// Bytes live in [begin(), begin() + length()). Memory is malloc'd and grows
// geometrically; nothing is zero-filled. Pointers into the buffer stay valid
// until the next call that may grow it (reserve, append) or release().
class TransportBuffer {
 public:
  TransportBuffer() = default;
  ~TransportBuffer();
  TransportBuffer(const TransportBuffer&) = delete;
  TransportBuffer& operator=(const TransportBuffer&) = delete;

  char* begin() const { return data_ + head_; }
  size_t length() const { return end_ - head_; }
  bool empty() const { return end_ == head_; }
  size_t capacity() const { return capacity_; }
  // Room after the last byte that needs no allocation.
  size_t spare() const { return capacity_ - end_; }

  // Makes room for at least `extra` bytes after the last one and returns
  // where they go, or null when memory is short (the buffer is unchanged).
  char* reserve(size_t extra);
  // The capacity the buffer would have after reserve(extra) succeeded (its
  // present one when no allocation is needed); 0 when no size could hold
  // that many. Lets a caller account for memory before it is allocated.
  size_t capacity_for(size_t extra) const;
  // Counts `n` bytes written at the pointer reserve returned.
  void commit(size_t n) { end_ += n; }
  // Appends a copy of `n` bytes; false when memory is short.
  bool append(const char* bytes, size_t n);
  // Drops the first `n` bytes (n <= length()).
  void consume(size_t n);
  // Drops every byte after the first `n` (n <= length()).
  void truncate(size_t n) {
    end_ = head_ + n;
    if (head_ == end_) head_ = end_ = 0;
  }
  // Empties the buffer; frees its memory when it holds more than `keep`.
  void clear(size_t keep);
  // Empties the buffer and frees its memory.
  void release();

 private:
  bool fits_after_moving(size_t extra) const;

  char* data_ = nullptr;
  size_t head_ = 0;
  size_t end_ = 0;
  size_t capacity_ = 0;
};

}  // namespace kestrune

#endif
