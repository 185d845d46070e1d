#include "runtime_client.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deadline_connect.h"
#include "kestrune/client.h"
#include "port_mapper_lookup.h"
#include "runtime_leaks.h"

namespace kestrune {

timeval timeval_of_ms(uint32_t ms) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us, so tv_usec stays below one million.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

namespace {

// One address of the host, as getaddrinfo gave it.
struct HostAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The host's TCP addresses, IPv4 first (where the server registers with
// pmap_set whenever it listens on IPv4), each family in getaddrinfo's order;
// false when the name does not resolve.
bool resolve(const std::string& host, std::vector<HostAddress>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    HostAddress entry;
    std::memcpy(&entry.address, a->ai_addr, a->ai_addrlen);
    entry.length = a->ai_addrlen;
    addresses->push_back(entry);
  }
  freeaddrinfo(found);
  std::stable_partition(addresses->begin(), addresses->end(),
                        [](const HostAddress& a) { return a.address.ss_family == AF_INET; });
  return !addresses->empty();
}

// Why an attempt on one address failed, and how far it got: when every
// address fails, the one that got furthest says the most about the host.
struct Failure {
  enum Stage { kPortMapper, kPortMapperAnswered, kServerPort, kRuntimeClient };
  NoServerReason reason = NoServerReason::kOther;
  Stage stage = kPortMapper;
};

// A socket connected to the server at *address, its port found through the
// address's port mapper by deadline and set in *address; -1 with *failure
// set when there is none.
int connect_server(HostAddress* address, uint32_t program, uint32_t version, int64_t deadline, Failure* failure) {
  uint16_t port = 0;
  const NoServerReason found = find_port(reinterpret_cast<const sockaddr*>(&address->address), address->length, program,
                                         version, deadline, &port);
  if (found != NoServerReason::kNone) {
    failure->reason = found;
    failure->stage = found == NoServerReason::kNotRegistered ? Failure::kPortMapperAnswered : Failure::kPortMapper;
    return -1;
  }
  if (address->address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address->address)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&address->address)->sin_port = htons(port);
  }
  const int fd = connect_by(reinterpret_cast<const sockaddr*>(&address->address), address->length, deadline);
  if (fd < 0) {
    // Registered, yet nothing listens: a server gone without unregistering.
    failure->reason = errno == ECONNREFUSED ? NoServerReason::kRefused : NoServerReason::kOther;
    failure->stage = Failure::kServerPort;
  }
  return fd;
}

}  // namespace

CLIENT* create_runtime_client(const char* host, u_long program, u_long version, timeval timeout) {
  // An IPv6 literal may come bracketed ([::1]), as in a URL; getaddrinfo
  // takes it bare.
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::vector<HostAddress> addresses;
  if (!resolve(bare, &addresses)) {
    note_noserver(NoServerReason::kUnknownHost);
    return nullptr;
  }
  // From here on, every step ends by the deadline.
  const int64_t deadline =
      monotonic_ms() + static_cast<int64_t>(timeout.tv_sec) * 1000 + static_cast<int64_t>(timeout.tv_usec) / 1000;
  Failure furthest;
  for (HostAddress& address : addresses) {
    Failure failure;
    const int fd =
        connect_server(&address, static_cast<uint32_t>(program), static_cast<uint32_t>(version), deadline, &failure);
    if (fd >= 0) {
      // The runtime's client on the socket made here: it looks nothing up
      // and sends nothing until called.
      netbuf server{};
      server.buf = &address.address;
      server.len = server.maxlen = address.length;
      CLIENT* client;
      {
        // The runtime keeps a few blocks of its own from client creation.
        RuntimeLeaksIgnored runtime_leaks;
        client = clnt_vc_create(fd, &server, program, version, 0, 0);
      }
      if (client != nullptr) {
        clnt_control(client, CLSET_FD_CLOSE, nullptr);
        return client;
      }
      ::close(fd);
      failure = {NoServerReason::kOther, Failure::kRuntimeClient};
    }
    if (&address == &addresses.front() || failure.stage > furthest.stage) furthest = failure;
    if (monotonic_ms() >= deadline) break;
  }
  note_noserver(furthest.reason);
  return nullptr;
}

}  // namespace kestrune
