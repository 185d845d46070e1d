/*
 * Puts a payload behind its 8-byte length, in the machine's own byte order, pads it with zeros,
 * and finds it again without copying.
 */
#include "frame.h"

#include <cstdint>
#include <cstring>

namespace kestrune::replication {

namespace {
constexpr size_t kHeader = sizeof(uint64_t);
}

// Rounds up to a multiple of 8: 5 payload bytes give (8 + 5 + 7) / 8 * 8 = 16, the last 3 padding.
size_t frame_size(size_t size) { return (kHeader + size + 7) / 8 * 8; }

void frame_write(std::string_view payload, char* out) {
  const uint64_t length = payload.size();
  std::memcpy(out, &length, kHeader);
  if (!payload.empty()) std::memcpy(out + kHeader, payload.data(), payload.size());
  std::memset(out + kHeader + payload.size(), 0, frame_size(payload.size()) - kHeader - payload.size());
}

bool frame_read(const void* data, size_t size, std::string_view* payload) {
  if (size < kHeader) return false;
  uint64_t length = 0;
  std::memcpy(&length, data, kHeader);
  // The check above keeps this subtraction from wrapping. The view returned points into data and
  // lives no longer than it.
  if (length > size - kHeader) return false;
  *payload = std::string_view(static_cast<const char*>(data) + kHeader, length);
  return true;
}

}  // namespace kestrune::replication
