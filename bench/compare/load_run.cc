/*
 * Drives a load in which each reply makes room for the next call, and reduces the checked replies
 * to counts, latency percentiles and server CPU time. run_load starts the threads, waits until
 * each has tried its connections, then sets go and moves the phase. run_thread fills its
 * connections to the planned depth and lets serve_replies match replies and queue replacements.
 * Each thread counts in its own Tally and merges it under the mutex at its end, so run_load reads
 * totals only after joining.
 */
#include "bench/compare/load_run.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/compare/tls_stream.h"

namespace kestrune::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Latencies are recorded only in kMeasuring, and no replacement calls are queued in kStopping. An
// every-key-once run stays in kWarmup unless a thread fails.
enum Phase : int { kWarmup = 0, kMeasuring = 1, kStopping = 2 };

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Shared {
  const LoadPlan* plan = nullptr;
  std::atomic<int> phase{kWarmup};
  std::atomic<int> connected{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string error;
  uint64_t calls = 0;
  std::vector<uint32_t> latencies_ns;

  // The caller must not hold mutex, which is not recursive. Moving the phase makes the other
  // threads stop queueing calls.
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (error.empty()) error = what;
    failed.store(true);
    phase.store(kStopping);
  }
};

// The keys one connection names: random ones, or in the every-key-once
// mode the keys index, index + connections, ... below plan.keys.
class KeySource {
 public:
  // The state must not start at zero, or the shifts in next would yield zero forever; index + 1
  // keeps connection 0 from doing so.
  KeySource(const LoadPlan& plan, int index)
      : plan_(plan), next_(static_cast<uint32_t>(index)), state_(0x9e3779b97f4a7c15ull * (index + 1)) {}
  bool exhausted() const { return plan_.every_key_once && next_ >= plan_.keys; }
  uint32_t next() {
    if (plan_.every_key_once) {
      const uint32_t key = next_;
      // With 4 connections, connection 1 names 1, 5, 9 and so on, so no two connections name the
      // same key.
      next_ += static_cast<uint32_t>(plan_.connections);
      return key;
    }
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ % plan_.keys);
  }

 private:
  const LoadPlan& plan_;
  uint32_t next_;
  uint64_t state_;
};

// One connection's calls in flight and its unread bytes.
struct Connection {
  // The index sits above the low 24 bits: connection 2 starts at 0x02000000 and its first call is
  // 0x02000001, which keeps the ids of different connections apart.
  Connection(const LoadPlan& plan, int index) : keys(plan, index), next_id(static_cast<uint32_t>(index) << 24) {}
  int fd = -1;
  KeySource keys;
  std::deque<PendingCall> pending;
  uint32_t next_id;
  std::string out;
  std::vector<char> in = std::vector<char>(1 << 16);
  size_t have = 0;
  bool done = false;
};

// What one thread counts, merged into Shared when it ends.
struct Tally {
  uint64_t calls = 0;
  std::vector<uint32_t> latencies;
};

// Only encodes the call; flush sends it. The send time is taken here, so a latency includes the
// wait in out. pending keeps the order of the bytes in out, which lets serve_replies match against
// its front.
void queue_call(const LoadPlan& plan, Connection& c) {
  PendingCall call{++c.next_id, c.keys.next(), now_ns()};
  append_call(plan.protocol, plan.op, plan.db_id, call.id, call.key, c.out);
  c.pending.push_back(call);
}

bool flush(Connection& c, std::string* error) {
  if (c.out.empty()) return true;
  if (!stream_send_all(c.fd, c.out.data(), c.out.size())) {
    *error = "send failed";
    return false;
  }
  c.out.clear();
  return true;
}

// Reads what the connection has, checks every whole reply in it and sends
// a new call for each (unless the load is stopping). false with *error set
// on a wrong reply or a lost connection.
bool serve_replies(const LoadPlan& plan, int phase, Connection& c, Tally& tally, std::string* error) {
  const ssize_t got = stream_recv(c.fd, c.in.data() + c.have, c.in.size() - c.have);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    *error = got == 0 ? "connection closed by the server" : "receive failed";
    return false;
  }
  c.have += static_cast<size_t>(got);
  // What a TLS session has decrypted already is read now: epoll would not
  // wake for it.
  while (stream_pending(c.fd)) {
    if (c.have == c.in.size()) c.in.resize(c.in.size() * 2);
    const ssize_t more = stream_recv(c.fd, c.in.data() + c.have, c.in.size() - c.have);
    if (more <= 0) break;
    c.have += static_cast<size_t>(more);
  }
  // One arrival time serves the whole batch, so time spent checking earlier replies does not add
  // to the latency of later ones.
  const int64_t arrived = now_ns();
  size_t used = 0;
  while (!c.pending.empty()) {
    uint32_t id = 0;
    const long taken = parse_reply(plan.protocol, plan.op, c.in.data() + used, c.have - used, c.pending.front(), &id,
                                   error);
    if (taken < 0) return false;
    if (taken == 0) break;
    // Both servers answer a connection's calls in order; a get is checked
    // against the oldest call's key, so anything else is a wrong reply.
    if (id != c.pending.front().id) {
      *error = "reply to another call than the oldest in flight";
      return false;
    }
    if (phase == kMeasuring) {
      ++tally.calls;
      const int64_t took = arrived - c.pending.front().sent_ns;
      // Nanoseconds are held in 32 bits; anything over about 4.29 s is recorded as that maximum.
      tally.latencies.push_back(
          static_cast<uint32_t>(std::min<int64_t>(took, std::numeric_limits<uint32_t>::max())));
    } else if (plan.every_key_once) {
      ++tally.calls;
    }
    c.pending.pop_front();
    used += static_cast<size_t>(taken);
    // The replacement is only queued; the flush at the end sends the whole batch. Without
    // replacements pending shrinks until run_thread marks the connection done.
    if (phase != kStopping && !c.keys.exhausted()) queue_call(plan, c);
  }
  // Moves an incomplete reply to the front: with have 100 and used 88, 12 bytes stay and the next
  // receive appends after them.
  std::copy(c.in.begin() + static_cast<long>(used), c.in.begin() + static_cast<long>(c.have), c.in.begin());
  c.have -= used;
  // A full buffer without a whole reply has to grow, or the next receive would have no room and
  // its 0 would read as a closed connection.
  if (c.have == c.in.size()) c.in.resize(c.in.size() * 2);
  return flush(c, error);
}

// One thread drives connections first, first + step, ... with one epoll
// set, so that a wake-up serves every connection whose replies arrived.
void run_thread(Shared* shared, int first, int step) {
  const LoadPlan& plan = *shared->plan;
  // Each Connection is allocated separately because epoll keeps its address, which must hold while
  // the vector grows.
  std::vector<std::unique_ptr<Connection>> connections;
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  bool connected = poller >= 0;
  for (int i = first; i < plan.connections; i += step) {
    connections.push_back(std::make_unique<Connection>(plan, i));
    Connection& c = *connections.back();
    c.fd = connected ? stream_connect(plan.port) : -1;
    if (c.fd < 0) {
      connected = false;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &c;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &event);
  }
  // Counts failed connections too; run_load waits for the full number and would otherwise spin
  // forever.
  shared->connected.fetch_add(static_cast<int>(connections.size()));
  std::string error = connected ? "" : "cannot connect";
  while (connected && !shared->go.load()) std::this_thread::yield();

  Tally tally;
  size_t live = 0;
  for (auto& c : connections) {
    if (!connected) break;
    for (int i = 0; i < plan.depth && !c->keys.exhausted(); ++i) queue_call(plan, *c);
    if (!flush(*c, &error)) break;
    // A connection can start without a key: with 3 keys and 4 connections the last has none, so no
    // reply would ever wake it and it must not count as live.
    c->done = c->pending.empty();
    if (!c->done) ++live;
  }
  epoll_event ready[64];
  while (error.empty() && live > 0) {
    // The timeout of one second lets a thread whose connections are silent still notice another
    // thread's failure.
    const int n = ::epoll_wait(poller, ready, 64, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "epoll_wait failed";
      break;
    }
    const int phase = shared->phase.load(std::memory_order_relaxed);
    for (int i = 0; i < n && error.empty(); ++i) {
      Connection& c = *static_cast<Connection*>(ready[i].data.ptr);
      if (c.done) continue;
      if (!serve_replies(plan, phase, c, tally, &error)) break;
      if (c.pending.empty()) {
        c.done = true;
        --live;
      }
    }
    // Another thread's failure ends the load at once.
    if (shared->failed.load(std::memory_order_relaxed)) break;
  }
  for (auto& c : connections) {
    if (c->fd >= 0) stream_close(c->fd);
  }
  if (poller >= 0) ::close(poller);
  // Must come before the lock below, since fail takes the same mutex.
  if (!error.empty()) shared->fail(error);
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->calls += tally.calls;
  shared->latencies_ns.insert(shared->latencies_ns.end(), tally.latencies.begin(), tally.latencies.end());
}

// Picks the value at index fraction * size, capped at the last: 1000 values and 0.50 give index
// 500. nth_element reorders values but loses none, so one vector can serve several calls.
double percentile_us(std::vector<uint32_t>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return values[at] / 1000.0;
}

}  // namespace

// Sums the first field of each thread's schedstat, its time on a CPU. This is a running total, so
// run_load takes the difference of two readings.
int64_t process_cpu_ns(pid_t pid) {
  if (pid <= 0) return -1;
  int64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    long long run_ns = 0;
    // A thread that ended since the listing takes its time with it; the
    // servers measured here keep their threads.
    if (stat >> run_ns) total += run_ns;
  }
  return error ? -1 : total;
}

LoadResult run_load(const LoadPlan& plan) {
  Shared shared;
  shared.plan = &plan;
  if (plan.every_key_once) shared.phase.store(kWarmup);
  std::vector<std::thread> threads;
  const int thread_count = std::max(1, std::min(plan.threads, plan.connections));
  for (int i = 0; i < thread_count; ++i) threads.emplace_back(run_thread, &shared, i, thread_count);
  while (shared.connected.load() < plan.connections) std::this_thread::yield();

  const auto started = Clock::now();
  int64_t cpu_before = -1, cpu_after = -1;
  shared.go.store(true);
  if (!plan.every_key_once) {
    std::this_thread::sleep_for(std::chrono::duration<double>(plan.warmup_seconds));
    cpu_before = process_cpu_ns(plan.server_pid);
    const auto window_start = Clock::now();
    int expected = kWarmup;
    // The exchange succeeds only from the expected phase, so a kStopping set by a failing thread
    // is not overwritten by kMeasuring.
    shared.phase.compare_exchange_strong(expected, kMeasuring);
    std::this_thread::sleep_for(std::chrono::duration<double>(plan.seconds));
    expected = kMeasuring;
    shared.phase.compare_exchange_strong(expected, kStopping);
    const auto window_end = Clock::now();
    // Read before the joins, so that waiting for the calls still in flight stays out of the CPU
    // figure.
    cpu_after = process_cpu_ns(plan.server_pid);
    shared.phase.store(kStopping);
    for (auto& t : threads) t.join();
    LoadResult result;
    result.seconds = std::chrono::duration<double>(window_end - window_start).count();
    result.ok = shared.error.empty();
    result.error = shared.error;
    result.calls = shared.calls;
    result.p50_us = percentile_us(shared.latencies_ns, 0.50);
    result.p99_us = percentile_us(shared.latencies_ns, 0.99);
    // 3,000,000 ns over 1000 calls give 3 us per call; without both readings or without calls the
    // field keeps its -1.
    if (cpu_before >= 0 && cpu_after >= 0 && result.calls > 0) {
      result.server_cpu_us_per_call = static_cast<double>(cpu_after - cpu_before) / 1000.0 / result.calls;
    }
    return result;
  }
  for (auto& t : threads) t.join();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  result.ok = shared.error.empty();
  result.error = shared.error;
  result.calls = shared.calls;
  if (result.ok && result.calls != plan.keys) {
    result.ok = false;
    result.error = "not every key was written";
  }
  return result;
}

}  // namespace kestrune::bench
