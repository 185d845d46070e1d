#include "transport/io_thread.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>

#include "transport/rpc_transport.h"
#include "transport/stalled_connections.h"

namespace kestrune {
namespace {

constexpr size_t kScratchBytes = size_t{64} << 10;
constexpr int kMaxEvents = 256;
// After a pass with nothing left to do, the thread polls this long before
// it sleeps: a client's next call, or the executing thread's replies,
// usually come within it, and then cost no wake-up.
constexpr int64_t kSpinNs = 50'000;

// The wake-up's entry in the epoll set is told apart by this tag.
char wake_tag;

int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

IoThread::IoThread(const TransportLimits& limits, HandoffQueue* to_exec, HandoffWake* exec_wake)
    : limits_(limits), to_exec_(to_exec), exec_wake_(exec_wake) {}

IoThread::~IoThread() {
  if (thread_.joinable()) {
    stopping_.store(true, std::memory_order_seq_cst);
    wake_.poke();
    thread_.join();
  }
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

int IoThread::start() {
  if (wake_.fd() < 0) return wake_.error();
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return errno;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wake_tag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_.fd(), &event) != 0) return errno;
  try {
    scratch_.resize(kScratchBytes);
    thread_ = std::thread([this] { run(); });
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

void IoThread::run() {
  // Told apart from the thread that executes the calls in ps and /proc.
  (void)pthread_setname_np(pthread_self(), "kestrune-io");
  epoll_event events[kMaxEvents];
  while (!stopping_.load(std::memory_order_acquire)) {
    const int count = wait(events, kMaxEvents);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.ptr == &wake_tag) {
        wake_.drain();
        continue;
      }
      auto* connection = static_cast<Connection*>(events[i].data.ptr);
      if (connection->io_closed) continue;  // earlier in this pass
      if (connection->io_lent) {
        // Its turn is the executing thread's: what came meanwhile is
        // looked at when it comes back (the set is edge-triggered).
        connection->io_missed_events |= events[i].events;
        continue;
      }
      step(connection, events[i].events);
    }
    read_on();
    take_inbox();
    close_stalled(transport_now_ms());
    if (!outgoing_.empty()) {
      outgoing_.put_in(to_exec_);
      exec_wake_->poke();
    }
  }
}

int IoThread::wait(epoll_event* events, int max_events) {
  int64_t timeout_ms = -1;
  const int64_t now = transport_now_ms();
  if (!assembling_.empty()) timeout_ms = std::max<int64_t>(0, assembling_.begin()->first - now);
  if (!handshaking_.empty()) {
    const int64_t handshake = std::max<int64_t>(0, handshaking_.begin()->first - now);
    timeout_ms = timeout_ms < 0 ? handshake : std::min(timeout_ms, handshake);
  }
  if (!inbox_.empty() || !read_on_.empty()) return std::max(epoll_wait(epoll_fd_, events, max_events, 0), 0);
  int count = epoll_wait(epoll_fd_, events, max_events, 0);
  if (count != 0 || timeout_ms == 0) return std::max(count, 0);
  for (const int64_t until = now_ns() + kSpinNs; now_ns() < until;) {
    if (!inbox_.empty() || stopping_.load(std::memory_order_relaxed)) return 0;
    if ((count = epoll_wait(epoll_fd_, events, max_events, 0)) != 0) return std::max(count, 0);
  }
  wake_.sleeping();
  if (!inbox_.empty() || stopping_.load(std::memory_order_seq_cst)) {
    wake_.awake();
    return 0;
  }
  count = epoll_wait(epoll_fd_, events, max_events, static_cast<int>(std::min<int64_t>(timeout_ms, 1 << 30)));
  wake_.awake();
  return std::max(count, 0);
}

void IoThread::take_inbox() {
  Connection* next = nullptr;
  for (Connection* connection = inbox_.take_all(); connection != nullptr; connection = next) {
    next = connection->next_handoff;
    if (connection->handoff == Connection::Handoff::kAdopt) {
      adopt(connection);
      continue;
    }
    // Back from its turn, with its replies queued: they go out now, and
    // what came meanwhile is taken up.
    connection->io_lent = false;
    const uint32_t missed = connection->io_missed_events;
    connection->io_missed_events = 0;
    const bool release_it = connection->handoff == Connection::Handoff::kRelease;
    step(connection, missed | EPOLLOUT);
    if (release_it && !connection->io_closed && !connection->io_lent) release(connection);
  }
}

void IoThread::release(Connection* connection) {
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
  forget_deadlines(connection);
  if (connection->io_read_on) {
    std::erase(read_on_, connection);
    connection->io_read_on = false;
  }
  connection->io_input_waiting = false;
  outgoing_.add(connection, Connection::Handoff::kReleased);
}

void IoThread::adopt(Connection* connection) {
  epoll_event event{};
  // Edge-triggered: a connection lent to the executing thread must not
  // wake this one again and again for input it cannot take yet.
  event.events = EPOLLIN | EPOLLOUT | EPOLLET;
  event.data.ptr = connection;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection->fd(), &event) != 0) {
    connection->fail(nullptr);
    connection->io_closed = true;
    outgoing_.add(connection, Connection::Handoff::kClosed);
    return;
  }
  // One the loop served until now may be inside a record or a handshake,
  // or have a call to serve, with no new edge to come.
  connection->io_input_waiting = true;
  step(connection, EPOLLOUT);
}

void IoThread::step(Connection* connection, uint32_t events) {
  const bool was_handshaking = connection->handshaking();
  if (events & EPOLLOUT) connection->on_writable();
  if (events & EPOLLIN) connection->io_input_waiting = true;
  // Bytes that came with the end of a handshake were taken by the session
  // or wait in the socket, with no new edge to tell of them.
  if (was_handshaking && !connection->handshaking()) connection->io_input_waiting = true;
  bool read = false;
  if (connection->io_input_waiting && !connection->should_close() && (connection->wanted_events() & EPOLLIN)) {
    connection->on_readable(scratch_.data(), scratch_.size());
    connection->io_input_waiting = !connection->input_drained();
    read = true;
  }
  if (!read && (events & (EPOLLERR | EPOLLHUP))) connection->fail(nullptr);
  settle(connection);
  if (!connection->io_closed && !connection->io_lent && !connection->io_read_on && connection->io_input_waiting &&
      (connection->wanted_events() & EPOLLIN)) {
    try {
      read_on_.push_back(connection);
      connection->io_read_on = true;
    } catch (const std::bad_alloc&) {
      connection->fail("out of memory for its calls");
      close_here(connection);
    }
  }
}

void IoThread::read_on() {
  reading_.swap(read_on_);
  for (Connection* connection : reading_) {
    connection->io_read_on = false;
    if (!connection->io_closed && !connection->io_lent) step(connection, 0);
  }
  reading_.clear();
}

void IoThread::settle(Connection* connection) {
  if (connection->should_close()) {
    close_here(connection);
    return;
  }
  if (connection->may_serve()) {
    forget_deadlines(connection);
    connection->io_lent = true;
    outgoing_.add(connection, Connection::Handoff::kServe);
    return;
  }
  track_deadlines(connection, &assembling_, &handshaking_, limits_, transport_now_ms());
}

void IoThread::forget_deadlines(Connection* connection) {
  if (connection->assembly_deadline >= 0) assembling_.erase({connection->assembly_deadline, connection});
  connection->assembly_deadline = -1;
  if (connection->handshake_deadline >= 0) handshaking_.erase({connection->handshake_deadline, connection});
  connection->handshake_deadline = -1;
}

void IoThread::close_here(Connection* connection) {
  connection->fail(nullptr);
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
  forget_deadlines(connection);
  if (connection->io_read_on) {
    std::erase(read_on_, connection);
    connection->io_read_on = false;
  }
  connection->io_closed = true;
  outgoing_.add(connection, Connection::Handoff::kClosed);
}

void IoThread::close_stalled(int64_t now) {
  close_past_deadline(assembling_, handshaking_, limits_, now, [this](Connection* c) { close_here(c); });
}

}  // namespace kestrune
