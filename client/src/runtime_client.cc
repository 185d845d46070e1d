#include "runtime_client.h"

#include <errno.h>

#include <string>

#include "kestrune/client.h"
#include "runtime_leaks.h"

namespace kestrune {

timeval timeval_of_ms(uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

namespace {

// What the runtime's creation error says of the host.
NoServerReason reason_of(clnt_stat stat, int system_errno) {
  switch (stat) {
    case RPC_UNKNOWNHOST: return NoServerReason::kUnknownHost;
    case RPC_RPCBFAILURE: return NoServerReason::kNoPortMapper;
    case RPC_PROGNOTREGISTERED: return NoServerReason::kNotRegistered;
    case RPC_SYSTEMERROR:
      return system_errno == ECONNREFUSED ? NoServerReason::kRefused : NoServerReason::kOther;
    default: return NoServerReason::kOther;
  }
}

}  // namespace

CLIENT* create_runtime_client(const char* host, u_long program, u_long version, timeval timeout) {
  // An IPv6 literal may come bracketed ([::1]), as in a URL; the runtime
  // takes it bare, and its "tcp" covers IPv6 as well as IPv4.
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  CLIENT* client;
  {
    // The runtime keeps a few blocks of its own from client creation.
    RuntimeLeaksIgnored runtime_leaks;
    client = clnt_create_timed(bare.c_str(), program, version, "tcp", &timeout);
  }
  if (client != nullptr) return client;
  NoServerReason reason = reason_of(rpc_createerr.cf_stat, rpc_createerr.cf_error.re_errno);
  if (reason == NoServerReason::kRefused) {
    // The runtime says "refused" alike for a host without a port mapper and
    // for a registered port that nothing listens on: whether the port
    // mapper itself answers tells them apart.
    RuntimeLeaksIgnored runtime_leaks;
    CLIENT* mapper = clnt_create_timed(bare.c_str(), RPCBPROG, RPCBVERS, "tcp", &timeout);
    if (mapper == nullptr) {
      reason = NoServerReason::kNoPortMapper;
    } else {
      clnt_destroy(mapper);
    }
  }
  note_noserver(reason);
  return nullptr;
}

}  // namespace kestrune
