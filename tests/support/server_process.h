// Test support: a kestrune_db_svc process started by a test, with its
// standard output and error captured, and an RPC client of the program.
// Integration tests run on a test host of their own (tests/isolated/run),
// so every test may start a server and the local port mapper is its own.
#ifndef KESTRUNE_TESTS_SUPPORT_SERVER_PROCESS_H
#define KESTRUNE_TESTS_SUPPORT_SERVER_PROCESS_H

#include <rpc/rpc.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

// The server binary under test ($KESTRUNE_SERVER).
std::string server_path();

// The whole content of the file at path ("" when it cannot be read).
std::string read_file(const std::string& path);

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the TempDir goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name, created as a directory when mkdir is true.
  std::string sub(const std::string& name, bool mkdir = false) const;

 private:
  std::string path_;
};

// The line a verbose server prints about its I/O threads before it is
// ready: for the harness's setting (KESTRUNE_TEST_IO_THREADS), else for
// this host's default.
std::string io_threads_line(const std::string& name);

// Where a server process runs when it is not on the test host itself.
struct ServerPlacement {
  // The IPv4 address of the host whose port mapper announces the server
  // (wait_ready asks it); empty: the test host's own, on loopback.
  std::string host;
  // Runs in the child before the server does (to enter the host's
  // namespaces, say); when it answers false the child ends with status 127.
  // It runs in the child of a fork: keep it to system calls.
  std::function<bool()> enter;
};

// A server process. The destructor kills it (SIGKILL) if it still runs.
class ServerProcess {
 public:
  // Starts the server with these arguments (argv[0] is added: `argv0`, the
  // binary's path by default). Standard output and error go to files.
  explicit ServerProcess(std::vector<std::string> args, std::string argv0 = "");
  // The same, placed as placement says.
  ServerProcess(std::vector<std::string> args, std::string argv0, ServerPlacement placement);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the port mapper (the placement's host's) maps program 351457
  // version 1 over TCP and the server answers the null procedure. False on
  // timeout or exit.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or nullopt on timeout
  // (a process killed by a signal gives 128 + the signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  void kill_now();
  // Everything the process wrote so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains text. False on timeout.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string host_;
  TempDir dir_;
};

// An RPC client of program 351457 version 1 over TCP on localhost.
class RpcClient {
 public:
  RpcClient();  // connects; ok() tells whether it did
  // Connects to the server whose host (a name or an address) announces it.
  explicit RpcClient(const std::string& host);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  bool ok() const { return client_ != nullptr; }
  CLIENT* handle() const { return client_; }

  // One call; `reply` must be zero-filled. Frees nothing: release the reply
  // with release() once read.
  template <typename Msg, typename Reply>
  clnt_stat call(u_long proc, bool_t (*msg_codec)(XDR*, Msg*), Msg* msg, bool_t (*reply_codec)(XDR*, Reply*),
                 Reply* reply) {
    return raw_call(proc, reinterpret_cast<xdrproc_t>(msg_codec), msg, reinterpret_cast<xdrproc_t>(reply_codec),
                    reply);
  }
  clnt_stat null_call();
  clnt_stat raw_call(u_long proc, xdrproc_t msg_codec, void* msg, xdrproc_t reply_codec, void* reply);
  template <typename Reply>
  void release(bool_t (*reply_codec)(XDR*, Reply*), Reply* reply) {
    xdr_free(reinterpret_cast<xdrproc_t>(reply_codec), reinterpret_cast<char*>(reply));
  }

 private:
  CLIENT* client_ = nullptr;
};

// Connects a plain TCP socket to the server's port (as the port mapper
// announces it); -1 on failure. For tests that write raw records.
int connect_to_server();
// The server's TCP port from the port mapper, or 0.
unsigned short server_port();
// The same from the port mapper at an IPv4 address, or 0 (also for an
// address that does not parse).
unsigned short server_port(const std::string& address);

}  // namespace kestrune::test

#endif
