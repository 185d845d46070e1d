// Plain sockets for the benchmarks that drive a server without the RPC
// runtime, so that the client side costs as little as possible.
#ifndef KESTRUNE_BENCH_SUPPORT_LOOPBACK_SOCKET_H
#define KESTRUNE_BENCH_SUPPORT_LOOPBACK_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::bench {

// A blocking TCP connection to 127.0.0.1:port (or the address that
// set_loopback_target named) with TCP_NODELAY, or -1.
int connect_loopback(uint16_t port);
// Makes connect_loopback connect to the IPv4 address `address` instead,
// for a server on another test host. False for text that is not one.
bool set_loopback_target(const char* address);
// Writes all of `bytes` (retrying after EINTR, raising no SIGPIPE); false
// on error or a closed peer.
bool send_all(int fd, const char* bytes, size_t n);
inline bool send_all(int fd, const std::string& bytes) { return send_all(fd, bytes.data(), bytes.size()); }

}  // namespace kestrune::bench

#endif
