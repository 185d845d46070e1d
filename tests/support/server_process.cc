/*
 * Starts the server binary as a child process with its output sent to files in a temporary
 * directory, and talks to it over RPC or a plain TCP socket. The constructor forks and returns at
 * once, so a test calls wait_ready before it connects. running() is where the child is reaped and
 * its status stored; kill_now, wait_exit and wait_ready learn of its end through it. The server's
 * port is not kept but asked from the port mapper for each connection.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/codec.h"
#include "platform/runtime_leaks.h"
#include "transport/io_thread_count.h"

namespace kestrune::test {
namespace {

constexpr u_long kProgram = 351457;
constexpr u_long kVersion = 1;

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string server_path() {
  const char* p = std::getenv("KESTRUNE_SERVER");
  return p != nullptr ? p : "kestrune_db_svc";
}

// mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the template. When
// it fails path_ stays empty, which the destructor checks before it removes anything.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrune-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::sub(const std::string& name, bool mkdir) const {
  std::string p = path_ + "/" + name;
  if (mkdir) std::filesystem::create_directories(p);
  return p;
}

// Reads the same variable that the ServerProcess constructor turns into --io-threads, so the
// expected line follows the server's setting. With "4" the line ends in "served by 4 I/O threads";
// "0" gives the line about the executing thread.
std::string io_threads_line(const std::string& name) {
  const char* given = std::getenv("KESTRUNE_TEST_IO_THREADS");
  const size_t count = given != nullptr && *given != '\0' ? std::strtoul(given, nullptr, 10)
                                                          : default_io_threads(usable_cpus());
  if (count == 0) return name + ":  Sockets served by the executing thread (no I/O threads)\n";
  return name + ":  Sockets served by " + std::to_string(count) + " I/O threads\n";
}

ServerProcess::ServerProcess(std::vector<std::string> args, std::string argv0)
    : ServerProcess(std::move(args), std::move(argv0), ServerPlacement{}) {}

ServerProcess::ServerProcess(std::vector<std::string> args, std::string argv0, ServerPlacement placement)
    : host_(std::move(placement.host)) {
  std::string binary = server_path();
  if (argv0.empty()) argv0 = binary;
  std::vector<std::string> all{argv0};
  // The harness runs some tests a second time with the sockets on I/O
  // threads (or none): every server they start takes that setting.
  if (const char* io_threads = std::getenv("KESTRUNE_TEST_IO_THREADS"); io_threads != nullptr && *io_threads != '\0') {
    all.push_back(std::string("--io-threads=") + io_threads);
  }
  all.insert(all.end(), args.begin(), args.end());
  std::string out_path = dir_.sub("stdout");
  std::string err_path = dir_.sub("stderr");
  pid_ = fork();
  if (pid_ == 0) {
    // Comes before the files are opened, so their paths are looked up in whatever mount namespace
    // enter has joined.
    if (placement.enter && !placement.enter()) _exit(127);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    _exit(127);
  }
}

// dir_ is destroyed after this body, so the process is killed before its output files are removed.
ServerProcess::~ServerProcess() {
  if (running()) kill_now();
}

bool ServerProcess::running() {
  // Once the status is stored waitpid is not called again, since the kernel may give the pid of a
  // reaped child to another process.
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

void ServerProcess::kill_now() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  wait_exit(std::chrono::seconds(10));
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Each turn looks at the process before the clock, so a limit of 0 still notices a process that
  // has ended.
  while (running()) {
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool ServerProcess::wait_ready(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!running()) return false;
    // A mapping alone does not show that the server answers, so the null call has to succeed too.
    // The limit is checked between tries, and one call may take up to raw_call's own timeout.
    if ((host_.empty() ? server_port() : server_port(host_)) != 0) {
      RpcClient client = host_.empty() ? RpcClient() : RpcClient(host_);
      if (client.ok() && client.null_call() == RPC_SUCCESS) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ServerProcess::out() const { return read_file(dir_.sub("stdout")); }
std::string ServerProcess::err() const { return read_file(dir_.sub("stderr")); }

bool ServerProcess::wait_for_out(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  // Rereads the whole file each time, so text that arrives in two writes is still found, as is
  // text written before the call.
  do {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

RpcClient::RpcClient() {
  RuntimeLeaksIgnored runtime_leaks;
  client_ = clnt_create("localhost", kProgram, kVersion, "tcp");
}

RpcClient::RpcClient(const std::string& host) {
  RuntimeLeaksIgnored runtime_leaks;
  client_ = clnt_create(host.c_str(), kProgram, kVersion, "tcp");
}

RpcClient::~RpcClient() {
  if (client_ != nullptr) clnt_destroy(client_);
}

// clnt_call goes through the handle's function table, so client_ must not be null: check ok()
// first.
clnt_stat RpcClient::raw_call(u_long proc, xdrproc_t msg_codec, void* msg, xdrproc_t reply_codec, void* reply) {
  timeval timeout{25, 0};
  return clnt_call(client_, proc, msg_codec, reinterpret_cast<caddr_t>(msg), reply_codec,
                   reinterpret_cast<caddr_t>(reply), timeout);
}

clnt_stat RpcClient::null_call() {
  return raw_call(0, void_codec(), nullptr, void_codec(), nullptr);
}

unsigned short server_port() { return server_port("127.0.0.1"); }

unsigned short server_port(const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(111);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return 0;
  RuntimeLeaksIgnored runtime_leaks;
  // pmap_getport answers 0 both when nothing is registered and when the port mapper cannot be
  // reached. The port comes back in host byte order, hence the htons in connect_to_server.
  return pmap_getport(&addr, kProgram, kVersion, IPPROTO_TCP);
}

int connect_to_server() {
  unsigned short port = server_port();
  if (port == 0) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kestrune::test
