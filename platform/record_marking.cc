/*
 * Builds records by splitting a message into marked fragments, and reads them in two passes:
 * scan_record measures a record, then gather_record joins its bodies.
 */
#include "record_marking.h"

#include <cstring>

namespace kestrune {

void append_record(std::string* out, std::string_view message, size_t fragment) {
  if (fragment == 0) fragment = 1;
  if (fragment > kMaxFragmentLength) fragment = kMaxFragmentLength;
  size_t at = 0;
  // The body runs once even for an empty message, which still needs its mark. Five bytes with
  // fragment 2 go out as lengths 2, 2 and 1, only the last marked.
  do {
    const size_t n = message.size() - at < fragment ? message.size() - at : fragment;
    char mark[kRecordMarkBytes];
    encode_record_mark(static_cast<uint32_t>(n), at + n == message.size(), mark);
    out->append(mark, sizeof mark);
    out->append(message.substr(at, n));
    at += n;
  } while (at < message.size());
}

RecordScan scan_record(const char* bytes, size_t n, size_t max_record, RecordExtent* extent) {
  size_t at = 0;
  size_t total = 0;
  size_t fragments = 0;
  for (;;) {
    if (n - at < kRecordMarkBytes) return RecordScan::kIncomplete;
    const FragmentHeader header = decode_record_mark(bytes + at);
    // total never exceeds max_record, so the subtraction cannot wrap, whereas adding the lengths
    // first might.
    if (header.length > max_record - total) return RecordScan::kTooLong;
    if (n - at - kRecordMarkBytes < header.length) return RecordScan::kIncomplete;
    total += header.length;
    at += kRecordMarkBytes + header.length;
    ++fragments;
    if (header.last) break;
  }
  extent->end = at;
  extent->length = total;
  extent->fragments = fragments;
  return RecordScan::kComplete;
}

// Does no bounds checks, so extent must come from a kComplete scan of these same bytes.
void gather_record(const char* bytes, const RecordExtent& extent, char* out) {
  size_t from = 0;
  size_t to = 0;
  while (from < extent.end) {
    const size_t length = decode_record_mark(bytes + from).length;
    if (length != 0) std::memcpy(out + to, bytes + from + kRecordMarkBytes, length);
    to += length;
    from += kRecordMarkBytes + length;
  }
}

}  // namespace kestrune
