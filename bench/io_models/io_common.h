// What every shape of io_model_server shares: the listening socket, the
// busy work standing for dispatch and the store, and the record marking of
// calls and null replies.
#ifndef KESTRUNE_BENCH_IO_MODELS_IO_COMMON_H_
#define KESTRUNE_BENCH_IO_MODELS_IO_COMMON_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace kestrune::bench::io_models {

using Clock = std::chrono::steady_clock;

inline long g_work_ns = 500;  // --work-ns
inline long g_spin_us = 20;   // --spin-us

// A non-blocking listening socket on 127.0.0.1:port (SO_REUSEPORT when
// asked, so that several threads can each have one); -1 when refused.
inline int listen_on(uint16_t port, bool reuse_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Spins --work-ns of CPU, the cost of one call's dispatch and store work.
inline void busy_work() {
  if (g_work_ns <= 0) return;
  const auto end = Clock::now() + std::chrono::nanoseconds(g_work_ns);
  while (Clock::now() < end) {
  }
}

inline uint32_t word_at(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return ntohl(w);
}

// Appends the record of a successful null reply to xid.
inline void append_reply(std::string* out, uint32_t xid) {
  const uint32_t words[7] = {htonl(0x80000000u | 24), htonl(xid), htonl(1), 0, 0, 0, 0};
  out->append(reinterpret_cast<const char*>(words), sizeof words);
}

// Takes the complete records at the front of *in; calls fn(xid) for each.
template <typename Fn>
void take_records(std::string* in, Fn fn) {
  size_t at = 0;
  while (in->size() - at >= 4) {
    const uint32_t mark = word_at(in->data() + at);
    const size_t length = mark & 0x7fffffffu;
    if (in->size() - at - 4 < length) break;
    if (length >= 4) fn(word_at(in->data() + at + 4));
    at += 4 + length;
  }
  in->erase(0, at);
}

}  // namespace kestrune::bench::io_models

#endif  // KESTRUNE_BENCH_IO_MODELS_IO_COMMON_H_
