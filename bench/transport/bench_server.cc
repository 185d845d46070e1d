/*
 * Runs a server binary as a child process and finds it through the port mapper. The constructor
 * makes a temporary directory, forks, then polls until the child exits, answers a null call or
 * about 20 seconds pass. port_ is set only on an answer, so a failed start leaves it zero, and the
 * destructor cleans up from pid_ and dir_ either way.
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

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrune-bench-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

}  // namespace

BenchServer::BenchServer(const std::string& binary) : dir_(make_temp_dir()) {
  if (dir_.empty()) return;
  std::string home = dir_ + "/home";
  std::filesystem::create_directory(home);
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string argv0 = binary;
    std::string flag = "-h";
    char* argv[] = {argv0.data(), flag.data(), home.data(), nullptr};
    execv(binary.c_str(), argv);
    _exit(127);
  }
  if (pid_ < 0) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // The child is reaped here, so pid_ returns to -1: the destructor must not signal an id the
    // kernel may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    const uint16_t port = announced_port();
    if (port != 0) {
      const int fd = connect_loopback(port);
      // A registration can outlive a killed server, so a port counts only once a null call on it
      // completes.
      const bool answers = fd >= 0 && null_call(fd, 1, std::chrono::seconds(2));
      if (fd >= 0) close(fd);
      if (answers) {
        port_ = port;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int64_t BenchServer::cpu_ns() const {
  if (pid_ <= 0) return -1;
  int64_t total = 0;
  std::error_code error;
  // The first schedstat field is a thread's run time: threads at 3,000 and 5,000 ns give 8,000. An
  // unreadable one yields -1, not a partial sum.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    long long run_ns = 0;
    if (!(stat >> run_ns)) return -1;
    total += run_ns;
  }
  return error ? -1 : total;
}

BenchServer::~BenchServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Waiting reaps the child and ensures it has stopped before its home is removed.
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace kestrune::bench
