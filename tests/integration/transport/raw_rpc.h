// Test support for the transport: call records built byte by byte and
// replies read and taken apart without the RPC runtime, so that tests can
// send what no well-behaved client would (half records, odd fragments,
// bad headers) and check each word of the answer.
#ifndef KESTRUNE_TESTS_TRANSPORT_RAW_RPC_H
#define KESTRUNE_TESTS_TRANSPORT_RAW_RPC_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::test {

// One XDR unsigned integer; an XDR variable-length opaque (length, bytes, padding).
std::string xdr_word(uint32_t value);
std::string xdr_bytes(const std::string& bytes);

struct CallFields {
  uint32_t xid = 1;
  uint32_t rpc_version = 2;
  uint32_t program = 351457;
  uint32_t version = 1;
  uint32_t procedure = 0;
  uint32_t credential_flavor = 0;
  std::string credential;  // the credential's body
  std::string arguments;   // already XDR-encoded
};

// The call message (no record marks).
std::string call_message(const CallFields& call);
// An AUTH_SYS credential body.
std::string auth_sys_credential(const std::string& machine, uint32_t uid, uint32_t gid, int groups);
// `message` as one record: fragments of at most `fragment` bytes, the last marked.
std::string as_record(const std::string& message, size_t fragment = SIZE_MAX);

// A blocking TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);
// A blocking TCP connection from the IPv4 address `source` (one of this
// host's) to `destination`:port, or -1.
int connect_from(const std::string& source, const std::string& destination, uint16_t port);
// A blocking connection to the Unix stream socket at path, or -1.
int connect_local(const std::string& path);
bool send_all(int fd, const std::string& bytes);
// Reads one whole record (every fragment); nullopt on end of stream, error
// or when nothing complete arrives within `limit`.
std::optional<std::string> read_record(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when the peer closes the connection (end of stream or reset) within `limit`.
bool peer_closes(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A reply taken apart. For MSG_ACCEPTED (reply_stat 0), `stat` is the
// accept_stat and low/high the PROG_MISMATCH range; for MSG_DENIED (1),
// `stat` is the reject_stat and low/high the RPC_MISMATCH range or `auth`
// the auth_stat. `results` holds what follows a SUCCESS.
struct Reply {
  uint32_t xid = 0;
  uint32_t reply_stat = 0;
  uint32_t stat = 0;
  uint32_t low = 0;
  uint32_t high = 0;
  uint32_t auth = 0;
  std::string results;
  uint32_t verifier_flavor = 0;  // MSG_ACCEPTED only
  std::string verifier;
};
std::optional<Reply> parse_reply(const std::string& record);

}  // namespace kestrune::test

#endif
