/*
 * Encodes calls as bytes and checks the replies, choosing the format by protocol in append_call
 * and parse_reply. RPC requests are built from big-endian words, with the record mark filled in
 * last because it holds the length. The data a get should return is not stored: value_of rebuilds
 * it from the pending call's key, so puts and checks must share that function. rpc_call reuses the
 * RPC header and reply checks for one blocking exchange.
 */
#include "bench/compare/load_wire.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/compare/tls_stream.h"
#include "record_marking.h"

namespace kestrune::bench {
namespace {

constexpr uint32_t kProgram = 351457;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kProcGet = 15;
constexpr uint32_t kProcPut = 22;
// The echo's message is as long as a null call's record, so that the echo
// moves about as many bytes per call as the smallest RPC.
constexpr size_t kEchoSize = 44;

// Ten words, 40 bytes. The last four are an empty credential and an empty verifier, each a flavor
// of 0 and a length of 0.
void put_call_header(std::string& out, uint32_t xid, uint32_t procedure) {
  for (uint32_t word : {xid, 0u /* CALL */, 2u /* RPC version */, kProgram, kVersion, procedure, 0u, 0u, 0u, 0u}) {
    put_word(out, word);
  }
}

// Frames the message that starts at out[start] as one record of one fragment.
void close_record(std::string& out, size_t start) {
  // The length leaves out the mark itself, whose space must already be reserved at start: a null
  // call gives 44 - 0 - 4 = 40.
  encode_record_mark(static_cast<uint32_t>(out.size() - start - kRecordMarkBytes), true, &out[start]);
}

// A get sends the same fields as a put but with an empty data opaque, so its arguments take 60
// bytes against 92.
void append_record_args(std::string& out, int32_t db_id, uint32_t key, bool with_value) {
  put_word(out, static_cast<uint32_t>(db_id));
  put_word(out, 0);  // no transaction: autocommit
  put_word(out, 0);  // key dlen, doff, flags
  put_word(out, 0);
  put_word(out, 0);
  put_opaque(out, key_of(key));
  put_word(out, 0);  // data dlen, doff, flags
  put_word(out, 0);
  put_word(out, 0);
  put_opaque(out, with_value ? value_of(key) : std::string());
  put_word(out, 0);  // flags
}

void append_bulk(std::string& out, const std::string& text) {
  char head[24];
  const int n = std::snprintf(head, sizeof head, "$%zu\r\n", text.size());
  out.append(head, static_cast<size_t>(n));
  out.append(text);
  out.append("\r\n", 2);
}

// The RPC reply record at data, if whole: its body's offset and length.
long rpc_record(const char* data, size_t size, size_t* body_length, std::string* error) {
  if (size < kRecordMarkBytes) return 0;
  const FragmentHeader header = decode_record_mark(data);
  if (!header.last) {
    *error = "reply of more than one fragment";
    return -1;
  }
  *body_length = header.length;
  if (size < kRecordMarkBytes + *body_length) return 0;
  return static_cast<long>(kRecordMarkBytes + *body_length);
}

// Checks the reply header of body [b, b + n) and returns the offset of its
// results, or -1 with *error set.
long rpc_results(const char* b, size_t n, std::string* error) {
  // Six words are the least: xid, message type, reply status, verifier flavor, verifier length and
  // accept status.
  if (n < 24) {
    *error = "short reply";
    return -1;
  }
  if (word_at(b + 4) != 1 || word_at(b + 8) != 0) {
    *error = "not an accepted reply";
    return -1;
  }
  // The verifier is padded to whole words: a length of 5 takes 8 bytes, putting the accept status
  // at 28 and the results at 32.
  const size_t verifier = (word_at(b + 16) + 3) & ~size_t{3};
  const size_t at = 20 + verifier;
  if (n < at + 4 || word_at(b + at) != 0) {
    *error = "accept status is not success";
    return -1;
  }
  return static_cast<long>(at + 4);
}

long parse_rpc(Operation op, const char* data, size_t size, const PendingCall& expected, uint32_t* id,
               std::string* error) {
  size_t n = 0;
  const long whole = rpc_record(data, size, &n, error);
  // From here on the record is whole, so a body that ends early is an error, not a reason to wait.
  // The checks below use n rather than size, because size may include later replies.
  if (whole <= 0) return whole;
  const char* b = data + 4;
  const long at = rpc_results(b, n, error);
  if (at < 0) return -1;
  *id = word_at(b);
  const size_t r = static_cast<size_t>(at);
  if (op == Operation::kNull) return whole;
  if (n < r + 4 || word_at(b + r) != 0) {
    *error = n < r + 4 ? "reply without a status" : "status " + std::to_string(static_cast<int32_t>(word_at(b + r)));
    return -1;
  }
  if (op == Operation::kPut) return whole;
  // db_get: status, key, data.
  size_t at_key = r + 4;
  if (n < at_key + 4) {
    *error = "get reply without its key";
    return -1;
  }
  // Steps over the returned key. With results at 24 and a 16-byte key, at_key is 28, at_data is 48
  // and the value starts at 52.
  const size_t at_data = at_key + 4 + ((word_at(b + at_key) + 3) & ~size_t{3});
  if (n < at_data + 4) {
    *error = "get reply without its data";
    return -1;
  }
  const uint32_t length = word_at(b + at_data);
  const std::string want = value_of(expected.key);
  // The length is compared before memcmp runs, so that the comparison stays inside both want and
  // the record.
  if (length != want.size() || n < at_data + 4 + length || std::memcmp(b + at_data + 4, want.data(), length) != 0) {
    *error = "get answered other data";
    return -1;
  }
  return whole;
}

long parse_resp(Operation op, const char* data, size_t size, const PendingCall& expected, std::string* error) {
  const void* end = std::memchr(data, '\n', size);
  if (end == nullptr) return 0;
  const size_t line = static_cast<size_t>(static_cast<const char*>(end) - data) + 1;
  if (op != Operation::kGet) {
    const char* want = op == Operation::kNull ? "+PONG\r\n" : "+OK\r\n";
    if (line != std::strlen(want) || std::memcmp(data, want, line) != 0) {
      *error = "reply " + std::string(data, line >= 2 ? line - 2 : line);
      return -1;
    }
    return static_cast<long>(line);
  }
  const std::string want = value_of(expected.key);
  char head[24];
  const size_t head_size = static_cast<size_t>(std::snprintf(head, sizeof head, "$%zu\r\n", want.size()));
  // A missing key answers $-1, which is as long as the expected $32 but fails the comparison here.
  if (line != head_size || std::memcmp(data, head, line) != 0) {
    *error = "GET reply " + std::string(data, line >= 2 ? line - 2 : line);
    return -1;
  }
  // The header line may arrive before the value; a 32-byte value needs 5 + 32 + 2 = 39 bytes in
  // all.
  if (size < line + want.size() + 2) return 0;
  if (std::memcmp(data + line, want.data(), want.size()) != 0) {
    *error = "GET answered other data";
    return -1;
  }
  return static_cast<long>(line + want.size() + 2);
}

}  // namespace

// Twelve digits hold any 32-bit index, so the text is always 16 characters; the 17th byte is for
// the terminating zero.
std::string key_of(uint32_t index) {
  char text[17];
  std::snprintf(text, sizeof text, "key-%012u", index);
  return std::string(text, 16);
}

// 6 + 10 + 1 + 15 characters make 32. The product wraps at 2^32: index 2 gives 5308871522 -
// 4294967296 = 1013904226, so the text is value-0000000002-000001013904226.
std::string value_of(uint32_t index) {
  char text[33];
  std::snprintf(text, sizeof text, "value-%010u-%015u", index, index * 2654435761u);
  return std::string(text, 32);
}

void put_word(std::string& out, uint32_t value) {
  const uint32_t big = htonl(value);
  out.append(reinterpret_cast<const char*>(&big), 4);
}

void put_opaque(std::string& out, const std::string& bytes) {
  put_word(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
  // Pads to a multiple of four: 5 bytes get 3 zeros, and the outer remainder gives 16 bytes none
  // instead of 4. The length word counts only the real bytes.
  out.append((4 - bytes.size() % 4) % 4, '\0');
}

// Copies because bytes need not be aligned; the caller must have checked that four are there.
uint32_t word_at(const char* bytes) {
  uint32_t big = 0;
  std::memcpy(&big, bytes, 4);
  return ntohl(big);
}

void append_call(Protocol protocol, Operation op, int32_t db_id, uint32_t id, uint32_t key, std::string& out) {
  switch (protocol) {
    case Protocol::kRpc: {
      // out may already hold earlier calls. The start is kept as an offset, which stays valid when
      // the string reallocates.
      const size_t start = out.size();
      out.append(4, '\0');
      const uint32_t procedure = op == Operation::kNull ? 0 : op == Operation::kGet ? kProcGet : kProcPut;
      put_call_header(out, id, procedure);
      if (op != Operation::kNull) append_record_args(out, db_id, key, op == Operation::kPut);
      close_record(out, start);
      return;
    }
    case Protocol::kResp:
      if (op == Operation::kNull) {
        out += "*1\r\n$4\r\nPING\r\n";
      } else if (op == Operation::kGet) {
        out += "*2\r\n$3\r\nGET\r\n";
        append_bulk(out, key_of(key));
      } else {
        out += "*3\r\n$3\r\nSET\r\n";
        append_bulk(out, key_of(key));
        append_bulk(out, value_of(key));
      }
      return;
    case Protocol::kEcho: {
      put_word(out, id);
      out.append(kEchoSize - 4, 'e');
      return;
    }
  }
}

long parse_reply(Protocol protocol, Operation op, const char* data, size_t size, const PendingCall& expected,
                 uint32_t* id, std::string* error) {
  switch (protocol) {
    case Protocol::kRpc:
      return parse_rpc(op, data, size, expected, id, error);
    case Protocol::kResp:
      *id = expected.id;
      return parse_resp(op, data, size, expected, error);
    case Protocol::kEcho:
      if (size < kEchoSize) return 0;
      *id = word_at(data);
      if (*id != expected.id) {
        *error = "echo of another message";
        return -1;
      }
      return static_cast<long>(kEchoSize);
  }
  return -1;
}

bool rpc_call(int fd, uint32_t procedure, const std::string& args, std::string* results) {
  // The counter is shared without a lock, so calls must not run on two threads at once.
  static uint32_t next_xid = 0x5e700000;
  const uint32_t xid = ++next_xid;
  std::string out(4, '\0');
  put_call_header(out, xid, procedure);
  out += args;
  close_record(out, 0);
  if (!stream_send_all(fd, out.data(), out.size())) return false;
  std::string in;
  char buffer[4096];
  for (;;) {
    size_t n = 0;
    std::string error;
    const long whole = rpc_record(in.data(), in.size(), &n, &error);
    if (whole < 0) return false;
    if (whole > 0) {
      const long at = rpc_results(in.data() + 4, n, &error);
      if (at < 0 || word_at(in.data() + 4) != xid) return false;
      // at counts from the body, past the mark: a 28-byte body with results at 24 leaves 4 bytes.
      results->assign(in.data() + 4 + at, n - static_cast<size_t>(at));
      return true;
    }
    const ssize_t got = stream_recv(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    in.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace kestrune::bench
