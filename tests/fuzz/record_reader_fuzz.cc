// Fuzz target: the record reader over an arbitrary byte stream, handed to
// it in pieces whose sizes the first byte picks, alternating between feed()
// and reading fragment bodies in place (body_space, commit_body), as the
// transport does. Whatever it answers must hold: it never takes more than
// it was given (and all of it while a record is incomplete), a complete
// record is within the limit and takes nothing more until next().
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/transport_record_reader.h"

namespace {

constexpr size_t kMaxRecord = 4096;

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  kestrune::RecordReader reader(kMaxRecord);
  bool in_place = false;
  while (left > 0) {
    const size_t n = left < piece ? left : piece;
    kestrune::RecordReader::Status status;
    size_t taken = 0;
    size_t room = 0;
    char* space = in_place ? reader.body_space(n, &room) : nullptr;
    if (space != nullptr) {
      check(room > 0 && room <= n && room <= reader.body_remaining());
      std::memcpy(space, stream, room);
      taken = room;
      status = reader.commit_body(room);
    } else {
      status = reader.feed(stream, n, &taken);
      check(taken <= n);
      check(status != kestrune::RecordReader::Status::kNeedMore || taken == n);
    }
    in_place = !in_place;
    stream += taken;
    left -= taken;
    switch (status) {
      case kestrune::RecordReader::Status::kComplete: {
        check(reader.complete() && reader.record_length() <= kMaxRecord);
        size_t again = 0;
        check(reader.feed(stream, left, &again) == kestrune::RecordReader::Status::kComplete && again == 0);
        reader.next(kMaxRecord / 2);
        break;
      }
      case kestrune::RecordReader::Status::kNeedMore:
        break;
      default:
        return 0;  // the stream is lost
    }
  }
  return 0;
}
