// Test support: several hosts on the test host, for tests of servers that
// talk to each other (a replica set), and a nemesis that kills, pauses,
// cuts off and slows them.
//
// Each host is a network, mount and PID namespace of its own, made from
// inside tests/isolated/run: loopback up, a private /run, its own port
// mapper (tests/isolated/host), and one interface, eth0, with the address
// 10.201.0.(1 + i)/24. The test's own namespace (kClients below) is on the
// same subnet as 10.201.0.254, so the test's clients reach every host by
// its address. Frames between them pass a switch in the test process
// (frame_switch.h), which is also how partitions and delays are made.
//
// Nothing outlives the test: the hosts' first processes, and every process
// started here, are killed when the test process ends, however it ends.
// Processes started here are children of the calling thread and get SIGKILL
// when it ends: start them from the test's main thread.
#ifndef KESTRUNE_TESTS_SUPPORT_TEST_HOSTS_H
#define KESTRUNE_TESTS_SUPPORT_TEST_HOSTS_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "frame_switch.h"
#include "server_process.h"

namespace kestrune::test {

class TestHosts {
 public:
  // The test's own namespace, where its clients run, wherever a host is
  // named: in partitions and in run().
  static constexpr int kClients = -1;
  static constexpr int kMostHosts = 200;

  // Whether hosts can be made here: on a test host of its own
  // (tests/isolated/run, as root of its namespaces, either really or in its
  // user namespace) with the source tree at $KESTRUNE_SOURCE_DIR. When not,
  // *why (if not null) says what is missing.
  static bool available(std::string* why);
  // Makes count hosts (1 to kMostHosts), each with its port mapper ready and
  // its interface up. Null when they cannot be made, with *error (if not
  // null) saying which step failed and what it wrote; nothing made is left.
  static std::unique_ptr<TestHosts> make(int count, std::string* error);
  // Ends the hosts and all their processes but those started here, which
  // their owners end (ServerProcess does); removes the interfaces.
  ~TestHosts();
  TestHosts(const TestHosts&) = delete;
  TestHosts& operator=(const TestHosts&) = delete;

  int count() const { return static_cast<int>(hosts_.size()); }
  // "10.201.0.(1 + host)", or "10.201.0.254" for kClients. "" for a host
  // that does not exist.
  std::string address(int host) const;

  // Runs argv (its program found on PATH) on host (or, for kClients, in the
  // test's namespace) to its end: its exit status, 128 + the signal that
  // ended it, or -1 when it could not run or took longer than limit (it is
  // killed then). Its standard output and error go to *output when not null.
  int run(int host, const std::vector<std::string>& argv, std::string* output = nullptr,
          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Starts the server (as ServerProcess does, with args) on host, where
  // wait_ready asks the host's port mapper. Null for a host that does not
  // exist. A server that should answer the test's clients, or other hosts,
  // must be told to serve them (--serve-remote-anonymous, or TLS).
  std::unique_ptr<ServerProcess> start_server(int host, std::vector<std::string> args) const;

  // The nemesis. Processes: SIGKILL; SIGSTOP, returning once the process is
  // stopped; SIGCONT, returning once it runs again. False when the signal
  // cannot be sent or the process did not change within a few seconds.
  static bool kill(pid_t pid);
  static bool pause(pid_t pid);
  static bool resume(pid_t pid);
  // Cuts host off from every other host and from the clients, or only from
  // the hosts (kClients among them) in from: every packet between them is
  // dropped, both ways, those on their way included, until heal(). False,
  // changing nothing, when a host does not exist.
  bool partition(int host);
  bool partition(int host, const std::vector<int>& from);
  // Joins every partition made again.
  void heal();
  // Delays every packet on every link by delay, give or take up to jitter
  // (uniformly; packets of one link keep their order): a round trip between
  // any two hosts, or a host and the clients, takes 2 * delay more. False
  // for a negative delay or jitter.
  bool set_delay(std::chrono::microseconds delay, std::chrono::microseconds jitter = {});
  void clear_delay();

 private:
  struct Host {
    pid_t unshare = -1;  // in the host's network and mount namespaces; its child is the host's first process
    int net = -1;        // the namespaces, open
    int mount = -1;
  };

  TestHosts() = default;
  bool add_host(int index, std::string* error);
  bool add_clients(std::string* error);
  bool must_run(int host, const std::vector<std::string>& argv, std::string* error) const;
  int port_of(int host) const;  // the switch port behind host, or -1

  std::vector<Host> hosts_;
  std::unique_ptr<FrameSwitch> switch_;
  bool clients_link_ = false;
};

}  // namespace kestrune::test

#endif
