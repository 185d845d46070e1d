// Null calls over plain sockets for the transport benchmark: records built
// once and replies read without the RPC runtime, so that the client side
// costs as little as possible and the figures are the server's.
#ifndef KESTRUNE_BENCH_TRANSPORT_BENCH_WIRE_H
#define KESTRUNE_BENCH_TRANSPORT_BENCH_WIRE_H

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrune::bench {

// A null call of program 351457 version 1 with `xid`, AUTH_NONE, as one
// record of one fragment.
std::string null_call_record(uint32_t xid);

// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY, or -1.
int connect_loopback(uint16_t port);
// Writes all of `bytes`; false on error.
bool send_all(int fd, const char* bytes, size_t n);
inline bool send_all(int fd, const std::string& bytes) { return send_all(fd, bytes.data(), bytes.size()); }

// One null call on `fd`: sends the record for `xid` and reads its reply
// (every fragment). Returns true once a reply with that xid arrived within
// `limit`; false on a timeout, an error or a reply of another xid.
bool null_call(int fd, uint32_t xid, std::chrono::milliseconds limit);

}  // namespace kestrune::bench

#endif
