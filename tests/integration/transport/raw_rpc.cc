/*
 * Speaks ONC RPC over plain sockets by hand, for tests that need control of each byte. A call goes
 * from `call_message` through `as_record` to `send_all`; an answer comes back through
 * `read_record` and is split by `parse_reply`. Field values are encoded as given, without checks,
 * so malformed calls can be built too. Reads work against one deadline fixed on entry, while
 * connecting and sending may block. The caller owns, and must close, each descriptor a connect
 * function returns.
 */
#include "raw_rpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "record_marking.h"

namespace kestrune::test {

std::string xdr_word(uint32_t value) {
  const uint32_t net = htonl(value);
  return std::string(reinterpret_cast<const char*>(&net), 4);
}

std::string xdr_bytes(const std::string& bytes) {
  std::string out = xdr_word(static_cast<uint32_t>(bytes.size())) + bytes;
  // The length word counts the bytes without padding. Five bytes get three zeros; for eight, the
  // inner expression gives 4 and the outer remainder turns it into none.
  out.append((4 - bytes.size() % 4) % 4, '\0');
  return out;
}

std::string call_message(const CallFields& call) {
  // The second word, 0, marks a call, and the two zero words before the arguments are an empty
  // AUTH_NONE verifier. With the default fields this makes ten words, 40 bytes.
  return xdr_word(call.xid) + xdr_word(0) + xdr_word(call.rpc_version) + xdr_word(call.program) +
         xdr_word(call.version) + xdr_word(call.procedure) + xdr_word(call.credential_flavor) +
         xdr_bytes(call.credential) + xdr_word(0) + xdr_word(0) + call.arguments;
}

std::string auth_sys_credential(const std::string& machine, uint32_t uid, uint32_t gid, int groups) {
  std::string body = xdr_word(12345) + xdr_bytes(machine) + xdr_word(uid) + xdr_word(gid) +
                     xdr_word(static_cast<uint32_t>(groups));
  // Group ids count up from 100, so three groups give 100, 101 and 102. The protocol allows 16,
  // but a larger count is encoded as asked.
  for (int i = 0; i < groups; ++i) body += xdr_word(static_cast<uint32_t>(100 + i));
  return body;
}

std::string as_record(const std::string& message, size_t fragment) {
  std::string out;
  append_record(&out, message, fragment);
  return out;
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_from(const std::string& source, const std::string& destination, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The steps run in order and stop at the first failure, so one close covers them all. Binding
  // before connecting is what fixes the source address; port 0 lets the kernel choose the source
  // port.
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      inet_pton(AF_INET, destination.c_str(), &to.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_local(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminator that the zeroed address supplies. Checked before
  // the socket is opened, so there is nothing to close.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; the default SIGPIPE would end the
    // test process. The kernel may take only part of the bytes, so `at` moves on by what was sent.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads exactly n bytes before the deadline.
bool read_exact(int fd, char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t have = 0;
  while (have < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(fd, out + have, n - have, 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream before all n bytes counts as failure, even if some arrived.
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<std::string> read_record(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string record;
  for (;;) {
    char mark[kRecordMarkBytes];
    if (!read_exact(fd, mark, sizeof mark, deadline)) return std::nullopt;
    const FragmentHeader header = decode_record_mark(mark);
    const size_t at = record.size();
    // The data pointer is taken after the resize, which may move the buffer. Fragments of 10 and 6
    // bytes land at offsets 0 and 10 and make a record of 16.
    record.resize(at + header.length);
    if (!read_exact(fd, record.data() + at, header.length, deadline)) return std::nullopt;
    if (header.last) return record;
  }
}

bool peer_closes(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as closing, since a peer that closes with unread input may send one in place
    // of a normal end. Data arriving before that is dropped.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

std::optional<Reply> parse_reply(const std::string& record) {
  size_t at = 0;
  auto next = [&](uint32_t* out) {
    // A word that does not fit fails without moving `at`. This also catches an offset that the
    // padding step below has pushed past the end.
    if (at + 4 > record.size()) return false;
    uint32_t net;
    std::copy_n(record.data() + at, 4, reinterpret_cast<char*>(&net));
    *out = ntohl(net);
    at += 4;
    return true;
  };
  Reply reply;
  uint32_t direction = 0;
  if (!next(&reply.xid) || !next(&direction) || direction != 1 || !next(&reply.reply_stat)) return std::nullopt;
  if (reply.reply_stat == 0) {
    uint32_t flavor = 0;
    uint32_t length = 0;
    if (!next(&flavor) || !next(&length) || at + length > record.size()) return std::nullopt;
    reply.verifier_flavor = flavor;
    reply.verifier = record.substr(at, length);
    // Skips the verifier with its padding: 5 bytes advance by 8, and 8 bytes also by 8.
    at += (length + 3) / 4 * 4;
    if (!next(&reply.stat)) return std::nullopt;
    if (reply.stat == 2 && (!next(&reply.low) || !next(&reply.high))) return std::nullopt;
    // The status word was just read, so `at` is at most the record's size and `substr` cannot
    // throw; a success without results gives an empty string.
    if (reply.stat == 0) reply.results = record.substr(at);
    return reply;
  }
  if (!next(&reply.stat)) return std::nullopt;
  // In a denied reply, 0 means an RPC version mismatch and carries the supported range; other
  // values are read as an authentication error with one more word.
  if (reply.stat == 0) {
    if (!next(&reply.low) || !next(&reply.high)) return std::nullopt;
  } else if (!next(&reply.auth)) {
    return std::nullopt;
  }
  return reply;
}

}  // namespace kestrune::test
