// Start-up as an operator meets it on the first day: help and versions,
// what a mistake says, a fixed port and listen addresses, the configuration
// file against the command line, and what a service manager is told.
#include <gtest/gtest.h>
#include <kestrune/client.h>
#include <kestrune/store.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server_process.h"

namespace kestrune::test {
namespace {

// A TCP socket listening on the loopback address at a port the system picks.
class OccupiedPort {
 public:
  // Binding to port 0 lets the system choose, and getsockname then reads the choice back into the
  // same address. The number is stored only when bind, listen and getsockname all succeed;
  // otherwise port() stays 0.
  OccupiedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  // Ends the listening, so the port counts as occupied only while the object lives.
  ~OccupiedPort() { close(fd_); }
  unsigned port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// A port nobody listens on now.
unsigned free_port() {
  // The temporary is destroyed at the end of the statement that reads its port, so the socket is
  // already closed when the number is returned. Nothing reserves the port afterwards; the caller
  // should hand it to a server soon.
  unsigned port;
  { port = OccupiedPort().port(); }
  return port;
}

// Takes the socket's family from the address itself, so the same helper serves IPv4 and IPv6. It
// goes straight to the given port and does not ask the port mapper, which shows where the server
// really listens.
bool connects_to(const sockaddr* address, socklen_t length) {
  const int fd = socket(address->sa_family, SOCK_STREAM, 0);
  const bool connected = connect(fd, address, length) == 0;
  close(fd);
  return connected;
}

// Pings the server as a client at `host` would.
int ping_at(const char* host) {
  Environment* env = nullptr;
  int status = remote_env_create(&env, host, 0);
  if (status != 0) return status;
  // The ping's status is kept across the close, so the caller learns whether the server answered
  // and not how the clean-up went.
  status = remote_env_ping(env);
  env->close(0);
  return status;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before a server started next reads it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(OperatorStartup, HelpAndVersionAnswerEvenWhileAServerRuns) {
  const std::string version = std::string("kestrune_db_svc 1.0.0\n") + db_version(nullptr, nullptr, nullptr) + "\n";
  // The second round repeats everything beside a running server. Other command lines are then
  // refused with exit status 1, so these two long options must be handled before that check.
  for (const bool running : {false, true}) {
    TempDir dir;
    // Filled only in the second round. It is declared at loop scope so that the running server
    // outlives both processes started below it.
    std::optional<ServerProcess> first;
    if (running) {
      first.emplace(std::vector<std::string>{});
      ASSERT_TRUE(first->wait_ready());
    }
    ServerProcess help({"--help"}, "kestrune_db_svc");
    ASSERT_EQ(help.wait_exit(), 0) << running;
    EXPECT_EQ(help.err(), "");
    const std::string usage = help.out();
    EXPECT_EQ(usage.rfind("usage: kestrune_db_svc [-Vv] [-h home] [-I idletimeout] [-L logfile]", 0), 0) << usage;
    for (const char* option : {"-h HOME", "-I SECONDS", "-L FILE", "-t SECONDS", "-T SECONDS", "-v ", "-V ",
                               "-c, --config FILE", "--port N", "--listen ADDRESS", "--map-ceiling SIZE",
                               "--metrics ADDRESS:PORT", "--help ", "--version "}) {
      // An option may stand at either of two indentations. If it is at neither, both searches give
      // npos, the two are equal and the check fails. If it is found, the positions differ, because
      // the two patterns cannot match at the same place.
      EXPECT_NE(usage.find("\n  " + std::string(option)), usage.find("\n      " + std::string(option)))
          << option << " is missing from\n" << usage;
    }
    // The home comes before --version on purpose: it has been given by the time the version is
    // asked for, and must still be left untouched.
    ServerProcess versions({"-h", dir.sub("one", true), "--version"});
    ASSERT_EQ(versions.wait_exit(), 0);
    EXPECT_EQ(versions.out(), version);
    EXPECT_TRUE(std::filesystem::is_empty(dir.sub("one"))) << "no recovery for --version";
  }
}

TEST(OperatorStartup, BadSecondsAreReportedAndTheServerStartsWithItsSetting) {
  // The lower bound is 1 and the upper one 2147483647, the largest 32-bit signed value. So 0 and
  // -5 fall below and 99999999999 above, while abc fails as a number before any range matters.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-t", "abc"}, "kdb: \"abc\": not a decimal number\n"},
      {{"-t", "0"}, "kdb: \"0\": less than the minimum 1\n"},
      {{"-I", "-5"}, "kdb: \"-5\": less than the minimum 1\n"},
      {{"-T", "99999999999"}, "kdb: \"99999999999\": greater than the maximum 2147483647\n"},
  };
  for (const auto& [args, complaint] : cases) {
    ServerProcess server(args, "kdb");
    ASSERT_TRUE(server.wait_ready()) << complaint << server.err();
    // Compares the whole error stream, so the complaint must appear once and nothing may follow
    // it, although the server goes on to serve.
    EXPECT_EQ(server.err(), complaint);
  }
}

TEST(OperatorStartup, AMissingHomeIsNamed) {
  TempDir dir;
  // Without the second argument the path is only composed, not created, which is what this test
  // needs.
  const std::string home = dir.sub("absent");
  ServerProcess server({"-h", home}, "kdb");
  ASSERT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.err(), "kdb: DBENV->open: No such file or directory\n"
                          "kdb: the home " + home + " does not exist; create the directory first\n");
}

TEST(OperatorStartup, FixedPortOnIpv4AndIpv6) {
  const unsigned port = free_port();
  ServerProcess server({"--port", std::to_string(port), "--listen", "127.0.0.1", "--listen", "::1"});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  EXPECT_EQ(server_port(), port);
  // The bracketed form and the host name must lead to the same server as the bare addresses. Each
  // ping makes a fresh client, so none profits from an earlier connection.
  for (const char* host : {"127.0.0.1", "::1", "[::1]", "localhost"}) {
    EXPECT_EQ(ping_at(host), 0) << host;
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_TRUE(connects_to(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  // Listened on the loopback addresses alone.
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_addr.s_addr = htonl(0x7f000002);
  other.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_FALSE(connects_to(reinterpret_cast<sockaddr*>(&other), sizeof other));
}

TEST(OperatorStartup, AServerOnIpv6AloneIsFoundThereAndStillStopsASecond) {
  ServerProcess first({"--listen", "::1"});
  bool answered = false;
  // Readiness is found by pinging the IPv6 address, up to 400 times with 50 ms between tries,
  // which makes about 20 seconds of waiting. The loop gives up early if the server exits, and the
  // assertion then shows its error output.
  for (int i = 0; i < 400 && !answered && first.running(); ++i) {
    answered = ping_at("::1") == 0;
    if (!answered) usleep(50000);
  }
  ASSERT_TRUE(answered) << first.err();
  EXPECT_EQ(server_port(), 0) << "not announced over IPv4, where it does not listen";
  EXPECT_NE(ping_at("127.0.0.1"), 0);
  // This one is given no listen address, and the IPv4 port mapper knows of no server, so it can
  // notice the first only by looking over IPv6 as well.
  ServerProcess second({});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.err(), "DB server already running.\n");
  // The refused start must not have disturbed the server that was there first.
  EXPECT_EQ(ping_at("::1"), 0);
}

TEST(OperatorStartup, APortInUseIsRefused) {
  // Must stay in scope until the server has exited, since its destructor gives the port back.
  OccupiedPort occupied;
  ServerProcess server({"--port", std::to_string(occupied.port())}, "kdb");
  ASSERT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.err(), "cannot create tcp service.\nkdb: cannot listen on 0.0.0.0 port " +
                              std::to_string(occupied.port()) + ": Address already in use\n");
}

TEST(OperatorStartup, BadValuesOfLongOptionsAreRefused) {
  // Unlike bad seconds, a bad value here ends the start with status 1. 65536 is one more than a
  // 16-bit port can hold, and 9464 alone lacks the address part.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "http"}, "kdb: --port: 'http' is not a port number (0 to 65535)\n"},
      {{"--port", "65536"}, "kdb: --port: '65536' is not a port number (0 to 65535)\n"},
      {{"--listen", "localhost"},
       "kdb: --listen: 'localhost' is not an IPv4 or IPv6 address (such as 127.0.0.1, 0.0.0.0, ::1 or ::)\n"},
      {{"--map-ceiling", "lots"},
       "kdb: --map-ceiling: 'lots' is not a size (a number of bytes, or of K, M, G or T, such as 64G)\n"},
      {{"--metrics", "9464"},
       "kdb: --metrics: '9464' is not ADDRESS:PORT (such as 127.0.0.1:9464 or [::1]:9464)\n"},
  };
  for (const auto& [args, message] : cases) {
    ServerProcess server(args, "kdb");
    ASSERT_EQ(server.wait_exit(), 1) << message;
    EXPECT_EQ(server.err(), message);
  }
}

TEST(OperatorStartup, ConfigurationFileAndCommandLine) {
  TempDir dir;
  const std::string config = dir.sub("server.conf");
  const unsigned file_port = free_port();
  // The general keys stand before the first [[home]] header, because in TOML syntax a key after
  // such a header belongs to that table.
  write_text(config, "verbose = false\n"
                     "port = " + std::to_string(file_port) + "\n"
                     "log_file = \"" + dir.sub("file.log") + "\"\n"
                     "[[home]]\npath = \"" + dir.sub("one", true) + "\"\nmap_ceiling = \"1G\"\n"
                     "[[home]]\npath = \"" + dir.sub("two", true) + "\"\n");
  {
    // The file alone: its port, its log file, its homes.
    ServerProcess server({"-c", config}, "kdb");
    ASSERT_TRUE(server.wait_ready()) << server.err();
    EXPECT_EQ(server_port(), file_port);
    EXPECT_TRUE(std::filesystem::exists(dir.sub("file.log")));
    EXPECT_FALSE(std::filesystem::is_empty(dir.sub("one")));
    EXPECT_FALSE(std::filesystem::is_empty(dir.sub("two")));
    EXPECT_EQ(server.out(), "");
  }
  {
    // The command line wins and adds its homes after the file's; its -v,
    // wherever it stands, counts for the file's homes too.
    const unsigned line_port = free_port();
    // The server of the block above is gone by now; were it still running, this one would be
    // refused as a second server.
    ServerProcess server({"--config", config, "-L", dir.sub("line.log"), "--port", std::to_string(line_port),
                          "-h", dir.sub("three", true), "-v"},
                         "kdb");
    ASSERT_TRUE(server.wait_ready()) << server.err();
    EXPECT_EQ(server_port(), line_port);
    EXPECT_TRUE(std::filesystem::exists(dir.sub("line.log")));
    // Searching backwards from position 0 tests for a prefix, so later output is left open. Homes
    // one and two are announced because the final -v already counts for them. Home three is not,
    // as its -h was read before -v. Recovery goes newest first and therefore begins with three.
    EXPECT_EQ(server.out().rfind("Added home one in dir " + dir.path() + "\nAdded home two in dir " + dir.path() +
                                     "\nRunning recovery on " + dir.sub("three") + "\n",
                                 0),
              0)
        << server.out();
  }
}

TEST(OperatorStartup, ABadConfigurationFileStopsEverything) {
  TempDir dir;
  const std::string config = dir.sub("server.conf");
  write_text(config, "verbose = true\n\n\nidle_time = 5\n[[home]]\npath = \"" + dir.sub("one", true) + "\"\n");
  ServerProcess server({"-c", config, "-L", dir.sub("server.log")}, "kdb");
  ASSERT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.err(), config + ":4: unknown key 'idle_time'\n");
  // The file is judged before anything is touched: neither the log file named on the command line
  // nor the valid home after the bad key may show a trace.
  EXPECT_FALSE(std::filesystem::exists(dir.sub("server.log")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.sub("one")));

  ServerProcess missing({"-c", dir.sub("absent.conf")}, "kdb");
  ASSERT_EQ(missing.wait_exit(), 1);
  EXPECT_EQ(missing.err(), dir.sub("absent.conf") + ": No such file or directory\n");
}

// A unix datagram socket standing in for systemd's notification socket.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(const std::string& path) : path_(path) {
    // Close-on-exec keeps the started server from inheriting the test's end of the socket.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the array is copied into a zeroed structure, so the path stays
    // terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A receive waits at most 20 seconds, so a server that never reports fails the test instead of
    // hanging it.
    timeval wait{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~FakeNotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  // Each call takes one datagram, so separate notifications are not run together. A timeout or
  // error gives an empty string, which matches no expected message.
  std::string receive() {
    char message[256];
    const ssize_t size = recv(fd_, message, sizeof message, 0);
    return size < 0 ? "" : std::string(message, static_cast<size_t>(size));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(OperatorStartup, TheServiceManagerHearsReadyAfterRegistrationAndStopping) {
  TempDir dir;
  FakeNotifySocket notify(dir.sub("notify"));
  ASSERT_TRUE(notify.bound());
  // The server inherits the variable when it is started, so it must be set before the constructor
  // runs. It is removed right after, so that later servers in this process do not inherit it.
  setenv("NOTIFY_SOCKET", dir.sub("notify").c_str(), 1);
  ServerProcess server({});
  unsetenv("NOTIFY_SOCKET");
  // Blocks until the first datagram arrives. The port mapper is asked only then, so a notification
  // sent before registration could be caught by the next check.
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_NE(server_port(), 0) << "ready only once registered";
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(server.wait_exit(), 0);
}

// Runs the server with `arguments` and standard output and error sharing
// one pipe, as under systemd, with JOURNAL_STREAM set to what `journal`
// makes of the pipe's "DEVICE:INODE". Answers all it wrote; *exit_code is
// its exit status.
std::string output_on_one_pipe(const std::vector<std::string>& arguments,
                               std::string (*journal)(const std::string& device_inode), int* exit_code) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  // Both ends of a pipe share one inode, so the numbers taken here from the write end are those
  // the server sees on its own standard output and error.
  struct stat status {};
  if (fstat(pipe_fds[1], &status) != 0) return "fstat failed";
  const std::string value = journal(std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
  const std::string server = server_path();
  // The pointers borrow from the caller's strings, which outlive the exec. The list is built
  // before the fork and must end with a null pointer.
  std::vector<char*> argv{const_cast<char*>("kdb")};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    // Set in the child alone, so the test process keeps its own environment.
    setenv("JOURNAL_STREAM", value.c_str(), 1);
    execv(server.c_str(), argv.data());
    // Reached only if the exec failed. _exit skips the exit handlers and stream buffers copied
    // from the test process.
    _exit(127);
  }
  // While the parent still held a write end, the read loop below would never see end of file.
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  // Everything is read before waiting for the child; a child blocked on a full pipe would
  // otherwise never exit.
  for (ssize_t size; (size = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(size));
  close(pipe_fds[0]);
  int exit_status = 0;
  if (waitpid(pid, &exit_status, 0) != pid) return "waitpid failed";
  *exit_code = WEXITSTATUS(exit_status);
  return output;
}

TEST(OperatorStartup, LinesToTheJournalCarryTheirPriority) {
  // Standard output and error share one pipe, as under systemd, and
  // JOURNAL_STREAM names it.
  TempDir dir;
  const std::string absent = dir.sub("absent");
  // Another directory with the same last component. Homes are told apart by that name, so the
  // second is refused, which yields an ordinary message beside the errors.
  const std::string same_name = dir.sub("other", true) + "/absent";
  int exit_code = 0;
  const std::string output = output_on_one_pipe({"-h", absent, "-h", same_name},
                                                [](const std::string& device_inode) { return device_inode; }, &exit_code);
  EXPECT_EQ(exit_code, 1);
  // The numbers are syslog levels: 6 is informational, 3 is an error. Each line carries its own
  // prefix, including both lines of the one failure.
  EXPECT_EQ(output, "<6>Already added home name absent, at directory " + dir.path() + "\n" +
                        "<3>kdb: DBENV->open: No such file or directory\n" +
                        "<3>kdb: the home " + absent + " does not exist; create the directory first\n");
}

TEST(OperatorStartup, AJournalStreamNotExactlyThePipesLeavesLinesPlain) {
  // Only "DEVICE:INODE" in decimal names the pipe: anything around or
  // instead of the numbers, and the lines go out without a priority.
  struct Case {
    const char* label;
    std::string (*journal)(const std::string& device_inode);
  };
  // For a pipe 12:345 the first five cases give 12:345x, 12:345:, +12:345, a space before 12:345,
  // and 12: with nothing after the colon.
  const Case cases[] = {
      {"trailing text", [](const std::string& device_inode) { return device_inode + "x"; }},
      {"trailing colon", [](const std::string& device_inode) { return device_inode + ":"; }},
      {"signed", [](const std::string& device_inode) { return "+" + device_inode; }},
      {"leading space", [](const std::string& device_inode) { return " " + device_inode; }},
      {"no inode", [](const std::string& device_inode) { return device_inode.substr(0, device_inode.find(':') + 1); }},
      {"empty", [](const std::string&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string absent = dir.sub("absent");
    int exit_code = 0;
    const std::string output = output_on_one_pipe({"-h", absent}, c.journal, &exit_code);
    EXPECT_EQ(exit_code, 1) << c.label;
    // Shows that the error line was written at all; without it, the two checks for missing
    // prefixes would also pass on empty output.
    EXPECT_NE(output.find("kdb: the home " + absent + " does not exist"), std::string::npos) << c.label << ": " << output;
    EXPECT_EQ(output.find("<3>"), std::string::npos) << c.label << ": " << output;
    EXPECT_EQ(output.find("<6>"), std::string::npos) << c.label << ": " << output;
  }
}

}  // namespace
}  // namespace kestrune::test
