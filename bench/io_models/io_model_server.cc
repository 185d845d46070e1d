// Null calls of program 351457 served in three shapes, to choose how the
// server's I/O should spread over cores while one thread executes:
//   loop       one thread reads, executes and writes (the server today)
//   threads N  N I/O threads (each its own listening socket on the port,
//              SO_REUSEPORT, and its own epoll) read and reassemble records
//              and write replies; one executing thread takes every thread's
//              complete calls in turns, through queues, and hands replies back
// Each call costs the executing thread --work-ns of busy CPU, standing for
// dispatch and the store. A thread with nothing to do spins --spin-us
// before it sleeps, so that a call arriving soon after costs no wake-up.
//   uring      one thread as the loop, its I/O through io_uring: multishot
//              recv into provided buffers, each turn's replies submitted
//              together, --sqpoll for a kernel thread polling submissions
//              (exit 3 with one line when io_uring is refused or not built)
//   io_model_server PORT loop|threads N|uring [--sqpoll] [--work-ns NS] [--spin-us US]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/io_models/io_common.h"
#include "bench/io_models/uring_shape.h"

namespace {

using namespace kestrune::bench::io_models;

const char kUsage[] = "usage: io_model_server PORT loop|threads N|uring [--sqpoll] [--work-ns NS] [--spin-us US]\n";

struct Connection {
  int fd;
  std::string in;
  std::string out;
  int in_flight = 0;  // calls handed to the executing thread, not yet answered
  bool closed = false;
};

bool read_some(Connection* c) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(c->fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      c->in.append(buffer, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
  }
}

void flush_out(Connection* c) {
  size_t at = 0;
  while (at < c->out.size()) {
    const ssize_t n = ::send(c->fd, c->out.data() + at, c->out.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the load generator reads its replies: a full buffer is rare
  }
  c->out.erase(0, at);
}

int accept_into(int listener, int poller) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = new Connection{fd, {}, {}};
  ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
  return fd;
}

// Waits for events, spinning first so that a call arriving soon after the
// last costs no sleep.
int wait_events(int poller, epoll_event* ready, int max) {
  const auto spin_end = Clock::now() + std::chrono::microseconds(g_spin_us);
  do {
    const int n = ::epoll_wait(poller, ready, max, 0);
    if (n != 0) return n;
  } while (Clock::now() < spin_end);
  return ::epoll_wait(poller, ready, max, -1);
}

int run_loop(uint16_t port) {
  const int listener = listen_on(port, false);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (listener < 0 || poller < 0) return 1;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  epoll_event ready[256];
  std::vector<Connection*> touched;
  for (;;) {
    const int n = wait_events(poller, ready, 256);
    touched.clear();
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Connection*>(ready[i].data.ptr);
      if (c == nullptr) {
        while (accept_into(listener, poller) >= 0) {
        }
        continue;
      }
      if (!read_some(c)) {
        ::close(c->fd);
        delete c;
        continue;
      }
      take_records(&c->in, [&](uint32_t xid) {
        busy_work();
        append_reply(&c->out, xid);
      });
      touched.push_back(c);
    }
    for (Connection* c : touched) flush_out(c);
  }
}

// ---- threads N

struct Call {
  Connection* connection;
  uint32_t xid;
};

// One direction between an I/O thread and the executing thread: pushes
// append under the lock, the taker swaps the whole batch out.
struct Mailbox {
  std::mutex mu;
  std::vector<Call> calls;
  void push(const std::vector<Call>& batch) {
    std::lock_guard<std::mutex> g(mu);
    calls.insert(calls.end(), batch.begin(), batch.end());
  }
  void take(std::vector<Call>* into) {
    into->clear();
    std::lock_guard<std::mutex> g(mu);
    into->swap(calls);
  }
};

// A sleeper's wake-up: an eventfd, written only when its owner said it
// would sleep.
struct Wake {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> sleeping{false};
  void poke() {
    if (sleeping.load(std::memory_order_seq_cst)) {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  }
  void drain() {
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
  }
};

struct IoThread {
  Mailbox to_exec;
  Mailbox replies;
  Wake wake;
};

std::vector<std::unique_ptr<IoThread>> g_io;
Wake g_exec_wake;
std::atomic<uint64_t> g_pending{0};  // calls pushed to the executing thread and not taken
// I/O threads in their spin before sleeping: each may hand over a call at
// any moment, so the executing thread keeps spinning while one does rather
// than fall asleep and cost that call a wake-up.
std::atomic<int> g_io_spinning{0};

void exec_thread() {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, g_exec_wake.fd, &event);
  std::vector<Call> batch;
  std::vector<std::vector<Call>> out(g_io.size());
  for (;;) {
    bool any = false;
    for (size_t t = 0; t < g_io.size(); ++t) {
      g_io[t]->to_exec.take(&batch);
      if (batch.empty()) continue;
      any = true;
      g_pending.fetch_sub(batch.size(), std::memory_order_relaxed);
      for (const Call& call : batch) {
        busy_work();
        out[t].push_back(call);
      }
    }
    for (size_t t = 0; t < g_io.size(); ++t) {
      if (out[t].empty()) continue;
      g_io[t]->replies.push(out[t]);
      out[t].clear();
      g_io[t]->wake.poke();
    }
    if (any) continue;
    const auto spin_end = Clock::now() + std::chrono::microseconds(g_spin_us);
    while (g_pending.load(std::memory_order_relaxed) == 0 &&
           (Clock::now() < spin_end || g_io_spinning.load(std::memory_order_relaxed) > 0)) {
    }
    if (g_pending.load(std::memory_order_relaxed) != 0) continue;
    g_exec_wake.sleeping.store(true, std::memory_order_seq_cst);
    if (g_pending.load(std::memory_order_seq_cst) == 0) {
      epoll_event e;
      ::epoll_wait(poller, &e, 1, -1);
      g_exec_wake.drain();
    }
    g_exec_wake.sleeping.store(false, std::memory_order_relaxed);
  }
}

void io_thread(IoThread* self, uint16_t port) {
  const int listener = listen_on(port, true);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (listener < 0 || poller < 0) std::exit(1);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  event.data.ptr = &self->wake;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, self->wake.fd, &event);
  epoll_event ready[256];
  std::vector<Call> calls, replies;
  std::vector<Connection*> touched;
  for (;;) {
    // Sleeping only in the blocking wait: a reply pushed meanwhile pokes.
    self->wake.sleeping.store(true, std::memory_order_seq_cst);
    int n = ::epoll_wait(poller, ready, 256, 0);
    if (n == 0) {
      const auto spin_end = Clock::now() + std::chrono::microseconds(g_spin_us);
      self->wake.sleeping.store(false, std::memory_order_relaxed);
      g_io_spinning.fetch_add(1, std::memory_order_relaxed);
      bool got = false;
      while (Clock::now() < spin_end) {
        {
          std::lock_guard<std::mutex> g(self->replies.mu);
          got = !self->replies.calls.empty();
        }
        if (got || (n = ::epoll_wait(poller, ready, 256, 0)) != 0) break;
      }
      g_io_spinning.fetch_sub(1, std::memory_order_relaxed);
      self->wake.sleeping.store(true, std::memory_order_seq_cst);
      if (!got && n == 0) {
        std::lock_guard<std::mutex> g(self->replies.mu);
        got = !self->replies.calls.empty();
      }
      if (!got && n == 0) n = ::epoll_wait(poller, ready, 256, -1);
    }
    self->wake.sleeping.store(false, std::memory_order_relaxed);
    calls.clear();
    for (int i = 0; i < n; ++i) {
      void* p = ready[i].data.ptr;
      if (p == nullptr) {
        while (accept_into(listener, poller) >= 0) {
        }
        continue;
      }
      if (p == &self->wake) {
        self->wake.drain();
        continue;
      }
      auto* c = static_cast<Connection*>(p);
      if (c->closed) continue;
      if (!read_some(c)) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, c->fd, nullptr);
        ::close(c->fd);
        c->closed = true;
        if (c->in_flight == 0) delete c;
        continue;
      }
      take_records(&c->in, [&](uint32_t xid) {
        ++c->in_flight;
        calls.push_back(Call{c, xid});
      });
    }
    if (!calls.empty()) {
      g_pending.fetch_add(calls.size(), std::memory_order_seq_cst);
      self->to_exec.push(calls);
      g_exec_wake.poke();
    }
    self->replies.take(&replies);
    touched.clear();
    for (const Call& r : replies) {
      Connection* c = r.connection;
      if (--c->in_flight == 0 && c->closed) {
        delete c;
        continue;
      }
      if (c->closed) continue;
      if (c->out.empty()) touched.push_back(c);
      append_reply(&c->out, r.xid);
    }
    for (Connection* c : touched) flush_out(c);
  }
}

int run_threads(uint16_t port, int n) {
  for (int i = 0; i < n; ++i) g_io.push_back(std::make_unique<IoThread>());
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(io_thread, g_io[static_cast<size_t>(i)].get(), port);
  exec_thread();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string model = argv[2];
  int threads = 0;
  bool sqpoll = false;
  int i = 3;
  if (model == "threads") {
    if (argc < 4) return 2;
    threads = std::atoi(argv[3]);
    i = 4;
  }
  for (; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--sqpoll" && model == "uring") {
      sqpoll = true;
      continue;
    }
    if (i + 1 >= argc) return 2;
    if (flag == "--work-ns") g_work_ns = std::atol(argv[++i]);
    else if (flag == "--spin-us") g_spin_us = std::atol(argv[++i]);
    else return 2;
  }
  if (model == "loop") return run_loop(port);
  if (model == "threads" && threads > 0) return run_threads(port, threads);
  if (model == "uring") {
#ifdef KESTRUNE_IO_MODELS_URING
    return run_uring(port, sqpoll);
#else
    (void)sqpoll;
    std::fputs("uring: not built\n", stderr);
    return 3;
#endif
  }
  std::fputs(kUsage, stderr);
  return 2;
}
