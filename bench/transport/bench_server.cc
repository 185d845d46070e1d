/*
 * Starts a server through ServerChild and counts it as ready once the local port mapper lists it
 * and it answers a null call on that port. Its CPU time is read from /proc, so it needs no help
 * from the server.
 */
#include "bench/transport/bench_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/transport/bench_wire.h"
#include "platform/runtime_leaks.h"

namespace kestrune::bench {
namespace {

constexpr u_long kProgram = 351457;
constexpr u_long kVersion = 1;

uint16_t announced_port() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(111);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RuntimeLeaksIgnored runtime_leaks;
  return pmap_getport(&address, kProgram, kVersion, IPPROTO_TCP);
}

}  // namespace

BenchServer::BenchServer(const std::string& binary)
    : child_(binary, [this] {
        // Runs on each poll inside child_'s constructor. Port 0 means nothing is registered yet,
        // and port_ is stored only after a reply, so it stays 0 for a server that never answered.
        const uint16_t port = announced_port();
        if (port == 0) return false;
        const int fd = connect_loopback(port);
        const bool answers = fd >= 0 && null_call(fd, 1, std::chrono::seconds(2));
        if (fd >= 0) close(fd);
        if (answers) port_ = port;
        return answers;
      }) {}

int64_t BenchServer::cpu_ns() const {
  if (child_.pid() <= 0) return -1;
  int64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(child_.pid()) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    long long run_ns = 0;
    // One unreadable thread makes the whole result -1, not a sum that is too low.
    if (!(stat >> run_ns)) return -1;
    total += run_ns;
  }
  return error ? -1 : total;
}

}  // namespace kestrune::bench
