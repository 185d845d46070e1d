/*
 * Builds a small network on one machine: each host is a child with its own network, mount and PID
 * namespaces, joined by a veth pair to a switch that runs in the test process. make() creates the
 * hosts, then the clients' link, then the switch ports in that same order, because port numbers
 * stand for host numbers. run and start_server fork a child that enters a host through the
 * namespace descriptors kept in hosts_. partition, heal and the delay calls act on the switch,
 * while kill, pause and resume signal processes by pid.
 */
#include "test_hosts.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrune::test {
namespace {

// A host's last number is its index plus one: host 0 gets .1, and index 253 would clash with the
// clients' .254.
const char* const kSubnet = "10.201.0.";
const char* const kClientsAddress = "10.201.0.254";
// The clients' interface, and the switch's end of its link.
const char* const kClientsInterface = "kc0";
const char* const kClientsPort = "kc1";

// The switch's end of host i's link; the host's end is its eth0.
std::string host_port(int index) { return "kp" + std::to_string(index); }

// The pointers lead into words, which must outlive the result and not change meanwhile.
std::vector<char*> as_argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  return line;
}

// In a child of `parent`: dies with it. False when it died already.
bool die_with(pid_t parent) { return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent; }

// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z', ...), or 0 when
// the process is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // searched for: in "12 (a) b) S 1" the state is the S two places after it.
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

bool wait_for_state(pid_t pid, bool (*wanted)(char), std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!wanted(process_state(pid))) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool stopped(char state) { return state == 'T' || state == 't'; }
bool not_stopped(char state) { return !stopped(state); }
bool ended(char state) { return state == 0 || state == 'Z' || state == 'X'; }

// Reads fd to its end, or to the end of the first line when line is true,
// into *text; false at the deadline.
bool read_until_end(int fd, std::chrono::steady_clock::time_point deadline, std::string* text, bool line = false) {
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so the time left is checked first.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    text->append(chunk, static_cast<size_t>(got));
    if (line && text->find('\n') != std::string::npos) return true;
  }
}

// IPv6 on the switch's ends would answer neighbour discovery as the test's
// namespace; they only carry frames.
void without_ipv6(const std::string& interface) {
  std::ofstream("/proc/sys/net/ipv6/conf/" + interface + "/disable_ipv6") << "1\n";
}

}  // namespace

// Checks in order and reports the first thing missing. add_host relies on the check of
// KESTRUNE_SOURCE_DIR, since it uses the variable without testing for null.
bool TestHosts::available(std::string* why) {
  std::string missing;
  const char* isolated = std::getenv("KESTRUNE_ISOLATED");
  const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
  if (isolated == nullptr || std::string(isolated) != "1") {
    missing = "not on a test host of its own (run it through tests/isolated/run)";
  } else if (geteuid() != 0) {
    missing = "not root of the test host's namespaces";
  } else if (source == nullptr || access((std::string(source) + "/tests/isolated/host").c_str(), X_OK) != 0) {
    missing = "no tests/isolated/host under $KESTRUNE_SOURCE_DIR";
  }
  if (why != nullptr) *why = missing;
  return missing.empty();
}

std::unique_ptr<TestHosts> TestHosts::make(int count, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (!available(error)) return nullptr;
  if (count < 1 || count > kMostHosts) {
    *error = "cannot make " + std::to_string(count) + " hosts (1 to " + std::to_string(kMostHosts) + ")";
    return nullptr;
  }
  // An early return below destroys this object, and the destructor takes down the hosts and links
  // made so far.
  std::unique_ptr<TestHosts> hosts(new TestHosts);
  hosts->switch_ = std::make_unique<FrameSwitch>();
  for (int i = 0; i < count; ++i) {
    if (!hosts->add_host(i, error)) return nullptr;
  }
  if (!hosts->add_clients(error)) return nullptr;
  // With three hosts, ports 0 to 2 are the hosts' and port 3 is the clients'. port_of relies on
  // this numbering, so an index other than i counts as a failure.
  for (int i = 0; i <= count; ++i) {
    const std::string port = i < count ? host_port(i) : kClientsPort;
    if (hosts->switch_->add_port(port) != i) {
      *error = "switch port on " + port + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  if (!hosts->switch_->start()) {
    *error = "the switch did not start";
    return nullptr;
  }
  return hosts;
}

// The parent-death signal set in the child is tied to the thread that forked it, so the thread
// that makes the hosts has to outlive them.
bool TestHosts::add_host(int index, std::string* error) {
  const std::string name = "host " + std::to_string(index);
  const std::string first = std::string(std::getenv("KESTRUNE_SOURCE_DIR")) + "/tests/isolated/host";
  std::vector<std::string> words{"unshare",      "--net", "--mount", "--propagation", "private", "--pid", "--fork",
                                 "--kill-child", "--",    first};
  std::vector<char*> argv = as_argv(words);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = name + ": pipe: " + std::strerror(errno);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!die_with(parent)) _exit(1);
    dup2(ready[1], 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // With the test's copy of the write end closed, a child that fails before it is ready ends the
  // read at once instead of at the deadline.
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    *error = name + ": fork: " + std::strerror(errno);
    return false;
  }
  // Stored before the checks that can still fail, so that the destructor kills and reaps the child
  // in those cases too.
  hosts_.push_back(Host{pid, -1, -1});
  // Its unshare keeps the pipe open: a line, not the end, says it is ready.
  std::string said;
  read_until_end(ready[0], std::chrono::steady_clock::now() + std::chrono::seconds(10), &said, true);
  close(ready[0]);
  if (said != "ready\n") {
    *error = name + " did not start (it said \"" + said + "\"; its errors are on the test's stderr)";
    return false;
  }
  Host& host = hosts_.back();
  // unshare has itself entered the new network and mount namespaces, so its /proc entries name the
  // host's; only the PID namespace begins with its child.
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/";
  host.net = open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
  host.mount = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  if (host.net < 0 || host.mount < 0) {
    *error = name + ": its namespaces: " + std::strerror(errno);
    return false;
  }
  const std::string port = host_port(index);
  // Left behind by a process that made hosts here and died before it could
  // remove them.
  run(kClients, {"ip", "link", "del", port});
  if (!must_run(kClients,
                {"ip", "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", std::to_string(pid)},
                error)) {
    return false;
  }
  without_ipv6(port);
  // With ARP off the test's kernel does not answer address requests that reach the switch's end;
  // they are left to the switch, which passes them on.
  return must_run(kClients, {"ip", "link", "set", port, "arp", "off", "up"}, error) &&
         must_run(index, {"ip", "addr", "add", address(index) + "/24", "dev", "eth0"}, error) &&
         must_run(index, {"ip", "link", "set", "eth0", "up"}, error);
}

bool TestHosts::add_clients(std::string* error) {
  run(kClients, {"ip", "link", "del", kClientsInterface});
  if (!must_run(kClients, {"ip", "link", "add", kClientsInterface, "type", "veth", "peer", "name", kClientsPort},
                error)) {
    return false;
  }
  // Set as soon as the link exists, so the destructor removes it even when a later step fails.
  clients_link_ = true;
  without_ipv6(kClientsPort);
  return must_run(kClients, {"ip", "addr", "add", std::string(kClientsAddress) + "/24", "dev", kClientsInterface},
                  error) &&
         must_run(kClients, {"ip", "link", "set", kClientsInterface, "up"}, error) &&
         must_run(kClients, {"ip", "link", "set", kClientsPort, "arp", "off", "up"}, error);
}

TestHosts::~TestHosts() {
  // Before its ports go, or it would read their errors.
  switch_.reset();
  for (const Host& host : hosts_) {
    if (host.unshare <= 0) continue;
    // The host's first process dies with its unshare; once it has, the
    // kernel has ended every other process of its PID namespace.
    pid_t first = 0;
    // Read before the kill: once unshare is gone its list of children is gone too. The first
    // process is not a child of the test, so its end is watched through /proc instead of waitpid.
    std::istringstream(
        read_file("/proc/" + std::to_string(host.unshare) + "/task/" + std::to_string(host.unshare) + "/children")) >>
        first;
    ::kill(host.unshare, SIGKILL);
    waitpid(host.unshare, nullptr, 0);
    if (first > 0) wait_for_state(first, ended, std::chrono::seconds(5));
    if (host.net >= 0) close(host.net);
    if (host.mount >= 0) close(host.mount);
  }
  // Gone with their hosts' namespaces, but the kernel may not have got to it.
  for (int i = 0; i < count(); ++i) run(kClients, {"ip", "link", "del", host_port(i)});
  if (clients_link_) run(kClients, {"ip", "link", "del", kClientsInterface});
}

std::string TestHosts::address(int host) const {
  if (host == kClients) return kClientsAddress;
  if (host < 0 || host >= count()) return "";
  return kSubnet + std::to_string(1 + host);
}

// Output and errors share one pipe, and the command counts as finished when every copy of the
// write end is closed. A background process that keeps the pipe open therefore makes the call last
// until the limit and return -1. A status of 127 also covers a child that could not enter the
// host's namespaces.
int TestHosts::run(int host, const std::vector<std::string>& argv, std::string* output,
                   std::chrono::milliseconds limit) const {
  if (argv.empty() || (host != kClients && (host < 0 || host >= count()))) return -1;
  const int net = host == kClients ? -1 : hosts_[host].net;
  const int mount = host == kClients ? -1 : hosts_[host].mount;
  std::vector<std::string> words = argv;
  std::vector<char*> args = as_argv(words);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!die_with(parent)) _exit(127);
    // The PID namespace is not joined, so the command has its pid among the test's own processes
    // and sees the test as its parent.
    if (net >= 0 && (setns(net, CLONE_NEWNET) != 0 || setns(mount, CLONE_NEWNS) != 0)) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  const bool finished = read_until_end(out[0], std::chrono::steady_clock::now() + limit, &text);
  close(out[0]);
  // Without the kill, the waitpid below could block for as long as the command runs.
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  if (!finished) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool TestHosts::must_run(int host, const std::vector<std::string>& argv, std::string* error) const {
  std::string output;
  const int status = run(host, argv, &output);
  if (status == 0) return true;
  std::ostringstream message;
  message << '`' << joined(argv) << "` on ";
  if (host == kClients) {
    message << "the clients";
  } else {
    message << "host " << host;
  }
  message << " answered " << status << ": " << output;
  *error = message.str();
  return false;
}

std::unique_ptr<ServerProcess> TestHosts::start_server(int host, std::vector<std::string> args) const {
  if (host < 0 || host >= count()) return nullptr;
  const int net = hosts_[host].net;
  const int mount = hosts_[host].mount;
  // Taken here because in the child getpid would give the child's own pid, and the check in
  // die_with would fail.
  const pid_t parent = getpid();
  ServerPlacement placement;
  placement.host = address(host);
  placement.enter = [net, mount, parent] {
    return die_with(parent) && setns(net, CLONE_NEWNET) == 0 && setns(mount, CLONE_NEWNS) == 0;
  };
  return std::make_unique<ServerProcess>(std::move(args), "", std::move(placement));
}

bool TestHosts::kill(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

// The process may stop only after kill has returned, so its state is polled until it really stands
// still. Pids of 0 and below are refused because kill takes them for groups of processes.
bool TestHosts::pause(pid_t pid) {
  return pid > 0 && ::kill(pid, SIGSTOP) == 0 && wait_for_state(pid, stopped, std::chrono::seconds(5));
}

bool TestHosts::resume(pid_t pid) {
  return pid > 0 && ::kill(pid, SIGCONT) == 0 && wait_for_state(pid, not_stopped, std::chrono::seconds(5));
}

int TestHosts::port_of(int host) const {
  if (host == kClients) return count();
  return host >= 0 && host < count() ? host : -1;
}

bool TestHosts::partition(int host) {
  // When host is the clients themselves this list contains it; the overload below skips that
  // entry.
  std::vector<int> everyone{kClients};
  for (int i = 0; i < count(); ++i) {
    if (i != host) everyone.push_back(i);
  }
  return partition(host, everyone);
}

bool TestHosts::partition(int host, const std::vector<int>& from) {
  if (port_of(host) < 0) return false;
  // Checks every number before the first cut, so a bad one leaves the network as it was.
  for (int other : from) {
    if (port_of(other) < 0) return false;
  }
  // Cuts add to those already made. With three hosts and no earlier cuts, partition(0, {1})
  // separates hosts 0 and 1 while both still reach host 2 and the clients.
  for (int other : from) {
    if (other != host) switch_->cut(port_of(host), port_of(other));
  }
  return true;
}

void TestHosts::heal() { switch_->heal(); }

bool TestHosts::set_delay(std::chrono::microseconds delay, std::chrono::microseconds jitter) {
  if (delay.count() < 0 || jitter.count() < 0) return false;
  switch_->set_delay(delay, jitter);
  return true;
}

void TestHosts::clear_delay() { switch_->set_delay({}, {}); }

}  // namespace kestrune::test
