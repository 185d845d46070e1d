// The calls the load generator sends and the replies it checks, for each
// protocol it speaks: ONC RPC records of program 351457 version 1 (null,
// db_get, db_put), Redis's RESP (PING, GET, SET) and a fixed-size echo.
// Calls are encoded by hand into the connection's output buffer; a reply is
// checked completely (xid, accept status, reply status, the data of a get),
// so a figure is never made of failed calls.
#ifndef KESTRUNE_BENCH_COMPARE_LOAD_WIRE_H
#define KESTRUNE_BENCH_COMPARE_LOAD_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/support/loopback_socket.h"

namespace kestrune::bench {

enum class Protocol { kRpc, kResp, kEcho };
enum class Operation { kNull, kGet, kPut };

// 16-byte key and 32-byte value of key number `index`; the value depends
// only on the index, so puts of the benchmark keep every get checkable.
std::string key_of(uint32_t index);
std::string value_of(uint32_t index);

// What a reply must answer: the call's xid (RPC) or sequence number (echo)
// and the key it named.
struct PendingCall {
  uint32_t id = 0;
  uint32_t key = 0;
  int64_t sent_ns = 0;
};

// Appends one call of `op` on `key` to `out`. db_id is the RPC database id
// (unused by the others); id is the RPC xid or the echo's sequence number.
void append_call(Protocol protocol, Operation op, int32_t db_id, uint32_t id, uint32_t key, std::string& out);

// Looks for one whole reply at the start of [data, data + size). Returns
// the bytes it takes and sets *id to its xid (RPC; the others answer in
// order and set *id to expected.id) when complete and correct; 0 when more
// bytes are needed; -1 with *error set when the reply is wrong for
// `expected` (the call the connection sent longest ago).
long parse_reply(Protocol protocol, Operation op, const char* data, size_t size, const PendingCall& expected,
                 uint32_t* id, std::string* error);

// One synchronous RPC call on a blocking socket for setting up: sends the
// call of `procedure` with the XDR-encoded `args` and reads its reply.
// Returns the result words (the reply's results as 32-bit words, strings and
// opaques left encoded) in *results; false on any transport or RPC failure.
bool rpc_call(int fd, uint32_t procedure, const std::string& args, std::string* results);

// XDR encoders for setting up.
void put_word(std::string& out, uint32_t value);
void put_opaque(std::string& out, const std::string& bytes);
uint32_t word_at(const char* bytes);


}  // namespace kestrune::bench

#endif
