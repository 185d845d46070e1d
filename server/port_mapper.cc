/*
 * Tells the host's port mapper which RPC programs this server offers, takes those entries back,
 * and probes whether a port mapper is there. Registration packs an address into a netbuf on the
 * stack for rpcb_set, except that "tcp" goes through pmap_set. Withdrawal goes over the same
 * netids for both programs, so it needs no record of what was registered. Each netconfig entry
 * looked up is freed again before its function returns.
 */
#include "server/port_mapper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpcb_prot.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "admin_records.h"
#include "platform/runtime_leaks.h"
#include "rpc_records.h"

namespace kestrune {
namespace {

// Only the connection itself is tested: nothing is sent, and the descriptor is closed whatever
// connect answers.
bool connects(int family, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, address, length) == 0;
  ::close(fd);
  return connected;
}

void withdraw(rpcprog_t program, rpcvers_t version) {
  (void)pmap_unset(program, version);
  // pmap_unset reaches the IPv4 entries only, so these two netids are cleared one by one; one that
  // the host's netconfig database lacks is skipped.
  for (const char* netid : {"tcp6", "local"}) {
    if (netconfig* config = getnetconfigent(netid)) {
      (void)rpcb_unset(program, version, config);
      freenetconfigent(config);
    }
  }
}

}  // namespace

bool register_program(rpcprog_t program, rpcvers_t version, const char* netid, uint16_t port) {
  // Without a port mapper, the runtime loses an address block here.
  RuntimeLeaksIgnored runtime_leaks;
  if (std::strcmp(netid, "tcp") == 0) return pmap_set(program, version, IPPROTO_TCP, port);
  netconfig* config = getnetconfigent(netid);
  if (config == nullptr) return false;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(port);
  netbuf address{};
  address.buf = &any;
  address.len = address.maxlen = sizeof any;
  const bool registered = rpcb_set(program, version, config, &address);
  freenetconfigent(config);
  return registered;
}

bool register_local_program(rpcprog_t program, rpcvers_t version, const std::string& path) {
  RuntimeLeaksIgnored runtime_leaks;
  sockaddr_un socket_address{};
  socket_address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, since the zeroed array must keep a terminating NUL:
  // with 108 bytes, 107 characters is the longest path.
  if (path.size() >= sizeof socket_address.sun_path) return false;
  std::memcpy(socket_address.sun_path, path.data(), path.size());
  netconfig* config = getnetconfigent("local");
  if (config == nullptr) return false;
  netbuf address{};
  address.buf = &socket_address;
  address.len = address.maxlen = sizeof socket_address;
  const bool registered = rpcb_set(program, version, config, &address);
  freenetconfigent(config);
  return registered;
}

void withdraw_programs() {
  RuntimeLeaksIgnored runtime_leaks;
  withdraw(DB_SERVERPROG, DB_SERVERVERS);
  withdraw(KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS);
}

bool port_mapper_answers() {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strncpy(local.sun_path, _PATH_RPCBINDSOCK, sizeof local.sun_path - 1);
  if (connects(AF_UNIX, reinterpret_cast<sockaddr*>(&local), sizeof local)) return true;
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback.sin_port = htons(111);
  return connects(AF_INET, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
}

}  // namespace kestrune
