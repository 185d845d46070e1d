// Record marking, the framing of ONC RPC messages on a byte stream: a
// record travels as one or more fragments, each led by a four-byte
// big-endian header whose top bit marks the record's last fragment and
// whose other 31 bits give the fragment's length. Empty fragments are
// allowed anywhere.
//
// The one codec of it for the whole tree: the server's transport, the
// client's connection, the benchmarks and the tests' raw clients. It only
// parses and builds; what a record may hold in memory, and what to do with
// one too long, is for the caller. Needs nothing beyond the C++ library.
#ifndef KESTRUNE_PLATFORM_RECORD_MARKING_H
#define KESTRUNE_PLATFORM_RECORD_MARKING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

constexpr size_t kRecordMarkBytes = 4;
constexpr uint32_t kLastFragmentBit = 0x80000000u;
// The longest fragment a header can announce.
constexpr uint32_t kMaxFragmentLength = 0x7fffffffu;

struct FragmentHeader {
  uint32_t length;  // body bytes that follow the header
  bool last;        // the record ends with this fragment
};

// Writes the header of a fragment of `length` bytes (at most
// kMaxFragmentLength; higher bits are dropped) to out[0, 4).
inline void encode_record_mark(uint32_t length, bool last, char* out) {
  const uint32_t word = (length & kMaxFragmentLength) | (last ? kLastFragmentBit : 0);
  out[0] = static_cast<char>(word >> 24);
  out[1] = static_cast<char>(word >> 16);
  out[2] = static_cast<char>(word >> 8);
  out[3] = static_cast<char>(word);
}

// Reads the header at bytes[0, 4).
inline FragmentHeader decode_record_mark(const void* bytes) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  const uint32_t word = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return {word & kMaxFragmentLength, (word & kLastFragmentBit) != 0};
}

// Appends `message` to *out as one record, in fragments of at most
// `fragment` bytes (0 counts as 1; above kMaxFragmentLength counts as
// that), the last one marked. An empty message is one empty last fragment.
// Throws std::bad_alloc as std::string does.
void append_record(std::string* out, std::string_view message, size_t fragment = kMaxFragmentLength);

// Where the first record of a buffer lies, once it is there in full.
struct RecordExtent {
  size_t end = 0;        // bytes from the buffer's start to the record's end
  size_t length = 0;     // the sum of its fragments' lengths
  size_t fragments = 0;  // how many fragments carry it
};

enum class RecordScan {
  kIncomplete,  // the record has not arrived in full yet
  kComplete,    // *extent describes it
  kTooLong,     // its fragments announce more than max_record bytes
};

// Looks for a whole record at the front of bytes[0, n) without copying
// anything. A record longer than max_record is refused at the header that
// takes it past, before its body arrives.
RecordScan scan_record(const char* bytes, size_t n, size_t max_record, RecordExtent* extent);

// Copies the bodies of the record scan_record found at `bytes` (as
// `extent` describes it) to out[0, extent.length), without the headers.
void gather_record(const char* bytes, const RecordExtent& extent, char* out);

// Follows the fragment headers of a stream that arrives in pieces of any
// size, for a reader that keeps the bodies itself: it takes header bytes,
// is told how many body bytes were consumed, and says where the record
// ends. Refuses a record whose fragments add up to more than max_record as
// soon as a header announces it.
class RecordMarkReader {
 public:
  enum class Step {
    kNeedMore,   // the next bytes are a header (or the rest of one)
    kBody,       // body_remaining() bytes of the current fragment follow
    kRecordEnd,  // the record is complete; next() starts the following one
    kTooLong,    // the record would exceed max_record; the stream is lost
  };

  explicit RecordMarkReader(size_t max_record) : max_record_(max_record) {}

  // While in_header(): takes up to what is left of the header from
  // bytes[0, n), sets *taken, and answers kNeedMore (header still
  // incomplete), kBody, kRecordEnd (an empty last fragment) or kTooLong.
  Step take_header(const char* bytes, size_t n, size_t* taken) {
    size_t want = kRecordMarkBytes - header_have_;
    if (want > n) want = n;
    for (size_t i = 0; i < want; ++i) header_[header_have_ + i] = bytes[i];
    header_have_ += want;
    *taken = want;
    if (header_have_ < kRecordMarkBytes) return Step::kNeedMore;
    header_have_ = 0;
    const FragmentHeader header = decode_record_mark(header_);
    if (header.length > max_record_ - announced_) return Step::kTooLong;
    announced_ += header.length;
    last_ = header.last;
    fragment_left_ = header.length;
    in_header_ = false;
    return end_of_fragment();
  }

  // Counts n (at most body_remaining()) body bytes as consumed; answers
  // kBody while the fragment goes on, else kNeedMore or kRecordEnd.
  Step took_body(size_t n) {
    fragment_left_ -= n;
    return end_of_fragment();
  }

  bool in_header() const { return in_header_; }
  // Body bytes still expected of the current fragment (0 in a header).
  size_t body_remaining() const { return fragment_left_; }
  // The sum of the lengths announced so far for this record.
  size_t announced() const { return announced_; }

  // Readies the reader for the following record.
  void next() {
    header_have_ = 0;
    in_header_ = true;
    last_ = false;
    fragment_left_ = 0;
    announced_ = 0;
  }

 private:
  Step end_of_fragment() {
    if (fragment_left_ != 0) return Step::kBody;
    in_header_ = true;
    return last_ ? Step::kRecordEnd : Step::kNeedMore;
  }

  size_t max_record_;
  char header_[kRecordMarkBytes] = {};
  size_t header_have_ = 0;
  bool in_header_ = true;
  bool last_ = false;
  size_t fragment_left_ = 0;
  size_t announced_ = 0;
};

}  // namespace kestrune

#endif
