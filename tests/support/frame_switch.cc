/*
 * Joins network interfaces into one Ethernet switch with settable delay, jitter and cut links. One
 * thread, in run, reads frames from a packet socket per port, picks target ports from the source
 * addresses it has learned, and holds a copy for each target until its leave time comes. Ports are
 * added before start, and the set stays fixed while the thread runs. Cuts and delays may change at
 * any time, since they are shared with the thread under mutex_.
 */
#include "frame_switch.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace kestrune::test {
namespace {

// Each frame comes with the packet socket's virtio-net header, which says
// how the kernel is to segment it and finish its checksum; handing it on
// unchanged lets frames far beyond the MTU, with checksums left to the
// device, pass as they would through a kernel bridge.
constexpr size_t kHeaderBytes = 10;
constexpr size_t kMacBytes = 6;
constexpr size_t kLargestFrame = kHeaderBytes + 65536 + 64;
// Frames read from one port before the others get their turn.
constexpr int kBurst = 64;

// Packs the address into the low 48 bits, first byte highest, as a map key: 02:00:00:00:00:05
// gives 0x020000000005.
uint64_t mac_number(const uint8_t* mac) {
  uint64_t number = 0;
  for (size_t i = 0; i < kMacBytes; ++i) number = number << 8 | mac[i];
  return number;
}

}  // namespace

FrameSwitch::~FrameSwitch() {
  if (thread_.joinable()) {
    {
      // stopping_ must be set before the wake. The thread empties the eventfd and then looks at
      // the flag, so in the other order it could see false and sleep again, and the join would
      // never return.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  // Closed only after the join, because the thread polls and reads these descriptors until it
  // returns.
  for (int fd : ports_) close(fd);
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Returns the port's number, counted from 0, which cut takes; or -1 with errno set. Refused once
// the thread runs, because run builds its poll list from ports_ only once.
int FrameSwitch::add_port(const std::string& interface) {
  if (thread_.joinable()) {
    errno = EBUSY;
    return -1;
  }
  const unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) return -1;
  // Protocol 0 receives nothing until the bind names the one interface:
  // frames of the others never queue on this socket.
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(index);
  // Both options are set before the bind lets frames in, so every queued frame carries the header.
  // Without PACKET_IGNORE_OUTGOING, frames this host sends out through the interface would be read
  // as arrivals and forwarded.
  if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  ports_.push_back(fd);
  return static_cast<int>(ports_.size()) - 1;
}

bool FrameSwitch::start() {
  if (thread_.joinable()) return false;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

bool FrameSwitch::cut(int a, int b) {
  const int size = static_cast<int>(ports_.size());
  if (a < 0 || b < 0 || a >= size || b >= size) return false;
  std::lock_guard lock(mutex_);
  // Stored smaller number first, so cut(3, 1) and cut(1, 3) are the same entry and block both
  // directions.
  cuts_.insert({std::min(a, b), std::max(a, b)});
  return true;
}

void FrameSwitch::heal() {
  std::lock_guard lock(mutex_);
  cuts_.clear();
}

// Applies to frames received from now on; those already waiting keep their leave time. Negative
// values count as 0.
void FrameSwitch::set_delay(std::chrono::microseconds delay, std::chrono::microseconds jitter) {
  std::lock_guard lock(mutex_);
  delay_ = std::max(delay, std::chrono::microseconds(0));
  jitter_ = std::max(jitter, std::chrono::microseconds(0));
}

void FrameSwitch::wake() {
  const uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

// The caller must hold mutex_.
bool FrameSwitch::cut_locked(int a, int b) const { return cuts_.count({std::min(a, b), std::max(a, b)}) != 0; }

FrameSwitch::Clock::time_point FrameSwitch::leave_time(int from, int to, Clock::time_point now) {
  std::chrono::microseconds delay;
  std::chrono::microseconds jitter;
  {
    std::lock_guard lock(mutex_);
    delay = delay_;
    jitter = jitter_;
  }
  if (jitter.count() > 0) {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    // With a jitter of 100 us the span is 201, so the remainder 0 to 200 shifts the delay by -100
    // to +100 us.
    const auto span = static_cast<uint64_t>(2 * jitter.count() + 1);
    delay += std::chrono::microseconds(static_cast<int64_t>(random_ % span)) - jitter;
  }
  Clock::time_point leave = now + std::max(delay, std::chrono::microseconds(0));
  Clock::time_point& last = last_leave_[{from, to}];
  // A frame never leaves before an earlier one of the same direction: if the last leaves at 1300
  // us and this one would at 1100, it waits until 1300. Jitter or a lowered delay thus cannot
  // reorder a link.
  leave = std::max(leave, last);
  last = leave;
  return leave;
}

void FrameSwitch::receive(int port, std::vector<uint8_t>& buffer) {
  for (int n = 0; n < kBurst; ++n) {
    // MSG_TRUNC makes recv return the frame's full length even when the buffer is smaller, so the
    // check below can drop a truncated frame.
    const ssize_t got = recv(ports_[port], buffer.data(), buffer.size(), MSG_TRUNC);
    if (got < 0) return;  // EAGAIN: nothing more for now
    const auto size = static_cast<size_t>(got);
    if (size > buffer.size() || size < kHeaderBytes + 2 * kMacBytes) continue;
    const uint8_t* destination = buffer.data() + kHeaderBytes;
    const uint8_t* source = destination + kMacBytes;
    // Group addresses (the low bit of the first byte set) go to every port.
    if ((source[0] & 1) == 0) port_of_mac_[mac_number(source)] = port;

    std::vector<int> to;
    const auto known = (destination[0] & 1) == 0 ? port_of_mac_.find(mac_number(destination)) : port_of_mac_.end();
    if (known != port_of_mac_.end()) {
      // A destination learned on the arrival port needs no forwarding. An address not yet learned
      // goes to every other port, like a group address.
      if (known->second != port) to.push_back(known->second);
    } else {
      for (int other = 0; other < static_cast<int>(ports_.size()); ++other) {
        if (other != port) to.push_back(other);
      }
    }
    const Clock::time_point now = Clock::now();
    for (int target : to) {
      {
        std::lock_guard lock(mutex_);
        if (cut_locked(port, target)) continue;
      }
      waiting_.emplace(leave_time(port, target, now),
                       Frame{port, target, std::vector<uint8_t>(buffer.begin(), buffer.begin() + got)});
    }
  }
}

void FrameSwitch::deliver_due(Clock::time_point now) {
  while (!waiting_.empty() && waiting_.begin()->first <= now) {
    Frame frame = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    {
      std::lock_guard lock(mutex_);
      // Checked again because the link may have been cut while the frame waited; such a frame is
      // lost even if the link is healed later.
      if (cut_locked(frame.from, frame.to)) continue;
    }
    // A frame the port cannot take now is lost, as on a busy link.
    ssize_t ignored = send(ports_[frame.to], frame.bytes.data(), frame.bytes.size(), MSG_DONTWAIT);
    (void)ignored;
  }
}

void FrameSwitch::run() {
  std::vector<pollfd> fds(ports_.size() + 1);
  for (size_t i = 0; i < ports_.size(); ++i) fds[i] = {ports_[i], POLLIN, 0};
  fds.back() = {wake_fd_, POLLIN, 0};
  std::vector<uint8_t> buffer(kLargestFrame);
  for (;;) {
    timespec wait{};
    timespec* timeout = nullptr;
    // With frames waiting, the sleep ends when the earliest is due: 2.5 ms left gives tv_sec 0 and
    // tv_nsec 2500000. With none, the null timeout sleeps until a frame or a wake arrives.
    if (!waiting_.empty()) {
      const auto left = std::max(waiting_.begin()->first - Clock::now(), Clock::duration(0));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) return;
    if ((fds.back().revents & POLLIN) != 0) {
      uint64_t count = 0;
      // Reading resets the eventfd's count; otherwise each later ppoll would return at once.
      ssize_t ignored = read(wake_fd_, &count, sizeof count);
      (void)ignored;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    for (size_t i = 0; i < ports_.size(); ++i) {
      // An error (the interface went away) is cleared by the read it fails.
      if ((fds[i].revents & (POLLIN | POLLERR)) != 0) receive(static_cast<int>(i), buffer);
    }
    // Comes after the reads, so a frame with no delay leaves in the same pass.
    deliver_due(Clock::now());
  }
}

}  // namespace kestrune::test
