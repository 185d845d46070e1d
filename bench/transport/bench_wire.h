// Null calls over plain sockets for the transport benchmark: records built
// once and replies read without the RPC runtime, so that the client side
// costs as little as possible and the figures are the server's.
#ifndef KESTRUNE_BENCH_TRANSPORT_BENCH_WIRE_H
#define KESTRUNE_BENCH_TRANSPORT_BENCH_WIRE_H

#include <chrono>
#include <cstdint>
#include <string>

#include "bench/support/loopback_socket.h"

namespace kestrune::bench {

// A null call of program 351457 version 1 with `xid`, AUTH_NONE, as one
// record of one fragment.
std::string null_call_record(uint32_t xid);

// One null call on `fd`: sends the record for `xid` and reads its reply
// (every fragment). Returns true once a reply with that xid arrived within
// `limit`; false on a timeout, an error or a reply of another xid.
bool null_call(int fd, uint32_t xid, std::chrono::milliseconds limit);

}  // namespace kestrune::bench

#endif
