/*
 * Builds an RPC null call by hand and checks its reply without the RPC runtime. null_call sends
 * the record, then alternates between scanning what has arrived and reading more until one record
 * is complete or the deadline ends the wait.
 */
#include "bench/transport/bench_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "record_marking.h"

namespace kestrune::bench {
namespace {

void put_word(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, 4);
}

uint32_t word_at(const char* bytes) {
  // Unsigned bytes keep values from 0x80 up from being sign-extended; 00 05 5C E1 gives 351457.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Appends what arrives before `deadline` to buffer[*have, capacity); false
// on timeout, error, end of stream or a full buffer.
bool read_some(int fd, char* buffer, size_t capacity, size_t* have,
               std::chrono::steady_clock::time_point deadline) {
  if (*have == capacity) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The time left is cut to whole milliseconds, so 0.4 ms becomes 0; adding one makes poll wait
    // instead of spinning, at the price of slightly overrunning the deadline.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, buffer + *have, capacity - *have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    *have += static_cast<size_t>(got);
    return true;
  }
}

}  // namespace

std::string null_call_record(uint32_t xid) {
  std::string message;
  // The last four zeros are two pairs, flavor and length, for an empty credential and an empty
  // verifier; the ten words make 40 bytes.
  for (uint32_t word : {xid, 0u /* CALL */, 2u, 351457u, 1u, 0u /* procedure */, 0u, 0u, 0u, 0u}) {
    put_word(message, word);
  }
  std::string record;
  append_record(&record, message);
  return record;
}

bool null_call(int fd, uint32_t xid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!send_all(fd, null_call_record(xid))) return false;
  // The reply of a null call is one short record; only its first word
  // (the xid) is checked.
  char buffer[512];
  size_t have = 0;
  for (;;) {
    RecordExtent extent;
    switch (scan_record(buffer, have, sizeof buffer - kRecordMarkBytes, &extent)) {
      case RecordScan::kTooLong: return false;  // not a null reply
      // This break leaves only the switch, so the loop goes on to read more.
      case RecordScan::kIncomplete: break;
      case RecordScan::kComplete: {
        char body[sizeof buffer];
        gather_record(buffer, extent, body);
        // Bytes beyond the record fail the call, and the length is tested before word_at so that
        // it reads only bytes that were filled in.
        return extent.end == have && extent.length >= 4 &&
               word_at(body) == xid;
      }
    }
    if (!read_some(fd, buffer, sizeof buffer, &have, deadline)) return false;
  }
}

}  // namespace kestrune::bench
