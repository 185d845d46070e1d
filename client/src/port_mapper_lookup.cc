/*
 * Asks the port mapper on a host which TCP port an RPC program and version is registered at.
 * find_port copies the host's address, aims the copy at the port mapper and connects; then
 * ask_pmap puts the question for an IPv4 host and ask_rpcbind for an IPv6 one, whose textual
 * answer goes through port_of_universal_address. One absolute deadline covers the connect and the
 * calls, so time spent in one step is gone for the next. The port is written, in host byte order,
 * only when the answer is kNone.
 */
#include "port_mapper_lookup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
// After rpc.h, which they need.
#include <rpc/pmap_prot.h>
#include <rpc/rpcb_prot.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "deadline_connect.h"
#include "runtime_leaks.h"

namespace kestrune {
namespace {

constexpr uint16_t kPortMapperPort = 111;

// What is left until deadline, for the runtime's call; false once none is.
bool time_left(int64_t deadline, timeval* left) {
  const int64_t ms = deadline - monotonic_ms();
  if (ms <= 0) return false;
  // 2500 ms left becomes 2 s and 500000 us.
  left->tv_sec = static_cast<time_t>(ms / 1000);
  left->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return true;
}

// A number of one to three digits, at most 255.
bool octet_of(const std::string& text, unsigned* value) {
  // Three digits at most keep strtoul from overflowing, and the digit check below refuses the
  // signs and blanks it would accept. Leading zeros pass: "007" is 7.
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
  return *value <= 255;
}

// GETPORT of PMAP version 2 on mapper: the port registered for IPv4.
NoServerReason ask_pmap(CLIENT* mapper, uint32_t program, uint32_t version, int64_t deadline, uint16_t* port) {
  pmap query{};
  query.pm_prog = program;
  query.pm_vers = version;
  query.pm_prot = IPPROTO_TCP;
  u_long found = 0;
  timeval left{};
  if (!time_left(deadline, &left)) return NoServerReason::kOther;
  const clnt_stat stat =
      clnt_call(mapper, PMAPPROC_GETPORT, reinterpret_cast<xdrproc_t>(xdr_pmap), reinterpret_cast<char*>(&query),
                reinterpret_cast<xdrproc_t>(xdr_u_long), reinterpret_cast<char*>(&found), left);
  if (stat != RPC_SUCCESS) return NoServerReason::kOther;
  // The protocol has no separate error for an unregistered program; port 0 says it.
  if (found == 0) return NoServerReason::kNotRegistered;
  // Checked before the cast, which would otherwise cut 65647 down to 111.
  if (found > 65535) return NoServerReason::kOther;
  *port = static_cast<uint16_t>(found);
  return NoServerReason::kNone;
}

// GETADDR of RPCBIND version 4, or 3 for a port mapper without 4, on
// mapper: the universal address registered for netid "tcp6".
NoServerReason ask_rpcbind(CLIENT* mapper, uint32_t program, uint32_t version, int64_t deadline, uint16_t* port) {
  char netid[] = "tcp6";
  char nothing[] = "";
  rpcb query{};
  query.r_prog = program;
  query.r_vers = version;
  query.r_netid = netid;
  query.r_addr = nothing;   // let the port mapper merge in the address it was reached at
  query.r_owner = nothing;  // not looked at in GETADDR
  // Starting from a mismatch lets the first pass run; after it, only a real version mismatch leads
  // on to version 3.
  clnt_stat stat = RPC_PROGVERSMISMATCH;
  // Null makes xdr_wrapstring allocate the string, which xdr_free releases below once the port has
  // been read from it.
  char* address = nullptr;
  for (rpcvers_t mapper_version : {RPCBVERS4, RPCBVERS}) {
    if (stat != RPC_PROGVERSMISMATCH) break;
    timeval left{};
    if (!time_left(deadline, &left)) return NoServerReason::kOther;
    // Changes the version on the open connection, so falling back needs no second connect.
    clnt_control(mapper, CLSET_VERS, reinterpret_cast<char*>(&mapper_version));
    stat = clnt_call(mapper, RPCBPROC_GETADDR, reinterpret_cast<xdrproc_t>(xdr_rpcb), reinterpret_cast<char*>(&query),
                     reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char*>(&address), left);
  }
  if (stat != RPC_SUCCESS) return NoServerReason::kOther;
  NoServerReason reason = NoServerReason::kNone;
  // An empty address is how the port mapper reports that nothing is registered.
  if (address == nullptr || *address == '\0') {
    reason = NoServerReason::kNotRegistered;
  } else if (!port_of_universal_address(address, port)) {
    reason = NoServerReason::kOther;
  }
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char*>(&address));
  return reason;
}

}  // namespace

// A universal address is the host followed by the port's high and low bytes in decimal: "::1.8.1"
// splits into "::1", 8 and 1, giving 8 * 256 + 1 = 2049. *port stays untouched when the answer is
// false.
bool port_of_universal_address(const char* address, uint16_t* port) {
  const std::string text = address == nullptr ? "" : address;
  const size_t low_dot = text.rfind('.');
  // A dot at position 0 is refused here because low_dot - 1 below would wrap around.
  if (low_dot == std::string::npos || low_dot == 0) return false;
  const size_t high_dot = text.rfind('.', low_dot - 1);
  if (high_dot == std::string::npos || high_dot == 0) return false;
  const std::string host = text.substr(0, high_dot);
  in6_addr parsed{};
  // Only the form of the host matters, so the parsed bytes are dropped; in6_addr has room for
  // either family.
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1 && inet_pton(AF_INET6, host.c_str(), &parsed) != 1) return false;
  unsigned high = 0;
  unsigned low = 0;
  if (!octet_of(text.substr(high_dot + 1, low_dot - high_dot - 1), &high) ||
      !octet_of(text.substr(low_dot + 1), &low)) {
    return false;
  }
  const unsigned value = high * 256 + low;
  if (value == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

NoServerReason find_port(const sockaddr* host, socklen_t length, uint32_t program, uint32_t version, int64_t deadline,
                         uint16_t* port) {
  sockaddr_storage mapper{};
  // The length must be checked before the memcpy below, which fills a buffer of fixed size.
  if (length > sizeof mapper || (host->sa_family != AF_INET && host->sa_family != AF_INET6)) {
    return NoServerReason::kOther;
  }
  std::memcpy(&mapper, host, length);
  const bool ipv6 = host->sa_family == AF_INET6;
  if (ipv6) {
    reinterpret_cast<sockaddr_in6*>(&mapper)->sin6_port = htons(kPortMapperPort);
  } else {
    reinterpret_cast<sockaddr_in*>(&mapper)->sin_port = htons(kPortMapperPort);
  }
  const int fd = connect_by(reinterpret_cast<const sockaddr*>(&mapper), length, deadline);
  // A refusal means the host is up but nothing listens on the port mapper's port; a timeout or an
  // unreachable host says less and stays kOther.
  if (fd < 0) return errno == ECONNREFUSED ? NoServerReason::kNoPortMapper : NoServerReason::kOther;
  netbuf address{};
  address.buf = &mapper;
  address.len = address.maxlen = length;
  CLIENT* client;
  {
    // The runtime keeps a few blocks of its own from client creation.
    RuntimeLeaksIgnored runtime_leaks;
    client = clnt_vc_create(fd, &address, PMAPPROG, ipv6 ? RPCBVERS4 : PMAPVERS, 0, 0);
  }
  // Without a client nothing else owns the socket, so it is closed here.
  if (client == nullptr) {
    ::close(fd);
    return NoServerReason::kOther;
  }
  // Hands the socket to the client: clnt_destroy below closes it, and a close of our own would be
  // a second one.
  clnt_control(client, CLSET_FD_CLOSE, nullptr);
  const NoServerReason reason =
      ipv6 ? ask_rpcbind(client, program, version, deadline, port) : ask_pmap(client, program, version, deadline, port);
  clnt_destroy(client);
  return reason;
}

}  // namespace kestrune
