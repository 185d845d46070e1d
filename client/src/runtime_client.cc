#include "runtime_client.h"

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

CLIENT* create_runtime_client(const char* host, u_long program, u_long version, timeval timeout) {
  // An IPv6 literal may come bracketed ([::1]), as in a URL; the runtime
  // takes it bare, and its "tcp" covers IPv6 as well as IPv4.
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // The runtime keeps a few blocks of its own from client creation.
  RuntimeLeaksIgnored runtime_leaks;
  return clnt_create_timed(bare.c_str(), program, version, "tcp", &timeout);
}

int status_of_runtime_call(clnt_stat stat) {
  switch (stat) {
    case RPC_SUCCESS: return 0;
    case RPC_PROCUNAVAIL:
    case RPC_PROGUNAVAIL:
    case RPC_PROGVERSMISMATCH:
    case RPC_VERSMISMATCH: return KDB_CLIENT_UNSUPPORTED;
    case RPC_CANTDECODEARGS:
    case RPC_CANTENCODEARGS:
    case RPC_CANTDECODERES:
    case RPC_AUTHERROR:
    case RPC_SYSTEMERROR: return KDB_CLIENT_PROTOCOL;
    case RPC_TIMEDOUT: return KDB_CLIENT_TIMEDOUT;
    default: return KDB_CLIENT_DISCONNECTED;
  }
}

}  // namespace kestrune
