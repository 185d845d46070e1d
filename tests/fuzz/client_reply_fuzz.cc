// Fuzz target: the client's connection reading whatever a server might
// send. The first byte picks a procedure; the rest is the byte stream that
// comes back on the socket (record marks included), except that the word
// where the first record's xid stands is set to the call's own, so that
// the reply gets past the xid match into the header and the procedure's
// reply codec. A peer thread takes the call, sends the stream and closes
// its side. The call must end without a crash or a leak, whatever it
// answers; a decoded reply is released as a caller would.
#include <arpa/inet.h>
#include <kestrune/rpc_calls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct ReplyRow {
  uint32_t number;
  xdrproc_t codec;
};

const std::vector<ReplyRow>& rows() {
#define KESTRUNE_FUZZ_REPLY_ROW(number, name, constant, msg, reply) \
  ReplyRow{constant, reinterpret_cast<xdrproc_t>(xdr_##reply)},
  static const std::vector<ReplyRow> all{KESTRUNE_PROCEDURES(KESTRUNE_FUZZ_REPLY_ROW)};
#undef KESTRUNE_FUZZ_REPLY_ROW
  return all;
}

constexpr size_t kReplyRoom = 512;
#define KESTRUNE_FUZZ_REPLY_FITS(number, name, constant, msg, reply) static_assert(sizeof(reply) <= kReplyRoom);
KESTRUNE_PROCEDURES(KESTRUNE_FUZZ_REPLY_FITS)
#undef KESTRUNE_FUZZ_REPLY_FITS

// The null procedure's arguments: the call itself is what matters here.
xdrproc_t void_codec() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(&xdr_void)); }

bool read_all(int fd, char* into, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, into, n);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Takes one call record (a single fragment: the client sends no other),
// then sends the stream with the call's xid in place and closes.
void serve(int fd, std::vector<char> stream) {
  uint32_t mark = 0;
  if (read_all(fd, reinterpret_cast<char*>(&mark), sizeof mark)) {
    std::vector<char> call(ntohl(mark) & 0x7fffffffu);
    if (call.size() >= 4 && read_all(fd, call.data(), call.size())) {
      if (stream.size() >= 8) std::memcpy(stream.data() + 4, call.data(), 4);
      size_t sent = 0;
      while (sent < stream.size()) {
        const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  char drain[256];
  while (::read(fd, drain, sizeof drain) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ReplyRow& row = rows()[data[0] % rows().size()];
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  std::thread peer(serve, fds[1], std::vector<char>(data + 1, data + size));
  int status = 0;
  std::unique_ptr<kestrune::rpc::Connection> conn = kestrune::rpc::Connection::adopt(fds[0], "fuzz", 2000, &status);
  if (conn != nullptr) {
    alignas(std::max_align_t) unsigned char reply[kReplyRoom] = {};
    if (conn->call(row.number, void_codec(), nullptr, row.codec, reply) == 0) conn->free_reply(row.codec, reply);
    conn.reset();  // closes the client's side, so the peer's drain ends
  }
  peer.join();
  return 0;
}
