// Test support: the Ethernet switch between test hosts, in user space so
// that it can also cut links and delay frames (the kernels tests run on do
// not always offer netem or a drop action). Each port is a raw socket on
// one end of a veth pair whose other end is a host's interface; the switch
// learns which port each MAC address is behind, floods the rest, and holds
// every frame for the delay before it passes it on, in order per link.
#ifndef KESTRUNE_TESTS_SUPPORT_FRAME_SWITCH_H
#define KESTRUNE_TESTS_SUPPORT_FRAME_SWITCH_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::test {

class FrameSwitch {
 public:
  FrameSwitch() = default;
  ~FrameSwitch();  // stops the switch and closes its ports
  FrameSwitch(const FrameSwitch&) = delete;
  FrameSwitch& operator=(const FrameSwitch&) = delete;

  // Adds a port on the interface of this network namespace with that name
  // (before start). Its index, from 0 in the order added, or -1 with errno
  // set when the socket cannot be opened or bound.
  int add_port(const std::string& interface);
  // Starts passing frames on a thread of its own. False when it runs already
  // or its wake-up descriptor cannot be made.
  bool start();

  // Drops every frame between ports a and b, both ways, from now on (those
  // on their way too), until heal. False for a port that does not exist.
  bool cut(int a, int b);
  // Passes frames between every pair of ports again.
  void heal();
  // Holds each frame for delay, plus or minus up to jitter (uniformly, never
  // below zero), before it leaves; frames of one link keep their order, so a
  // frame never leaves before the one ahead of it. delay 0 and jitter 0
  // pass frames on at once.
  void set_delay(std::chrono::microseconds delay, std::chrono::microseconds jitter);

 private:
  using Clock = std::chrono::steady_clock;
  struct Frame {
    int from;
    int to;
    std::vector<uint8_t> bytes;  // the packet socket's header, then the Ethernet frame
  };

  void run();
  void wake();
  void receive(int port, std::vector<uint8_t>& buffer);
  void deliver_due(Clock::time_point now);
  bool cut_locked(int a, int b) const;
  Clock::time_point leave_time(int from, int to, Clock::time_point now);

  std::vector<int> ports_;  // packet socket of each port
  int wake_fd_ = -1;        // eventfd: settings changed, or stop
  std::thread thread_;

  std::mutex mutex_;  // guards what follows, which the test's thread changes
  bool stopping_ = false;
  std::set<std::pair<int, int>> cuts_;  // (smaller, larger) port
  std::chrono::microseconds delay_{0};
  std::chrono::microseconds jitter_{0};

  // The switch thread's own.
  std::map<uint64_t, int> port_of_mac_;              // the six bytes of a MAC address, as one number
  std::multimap<Clock::time_point, Frame> waiting_;  // by leave time; equal times in arrival order
  std::map<std::pair<int, int>, Clock::time_point> last_leave_;
  uint64_t random_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace kestrune::test

#endif
