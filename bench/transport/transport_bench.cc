// The server's own transport against the runtime's loop (svc_run), both
// serving the same dispatcher: null-call throughput with 1, 8 and 32
// clients, with 1 and 8 clients that keep 16 calls in flight each, and
// with 2,000 idle connections beside one client, and the
// latency of a bystander's null call while another client stalls halfway
// through a record, trickles one byte at a time, or pipelines 200 calls
// without reading. Each server runs on a temporary home of its own; only
// one is registered with the port mapper at a time, so every benchmark
// starts the server it needs. Run it on an isolated host:
//   tests/isolated/run build/<dir>/bench/transport/transport_bench
// KESTRUNE_OWN_TRANSPORT_SERVER and KESTRUNE_LIBTIRPC_LOOP_SERVER name
// other server binaries to run in place of the two built with it, so that
// two builds of the transport can be compared.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/transport/bench_server.h"
#include "bench/transport/bench_wire.h"
#include "record_marking.h"

namespace kestrune::bench {
namespace {

using std::chrono::milliseconds;

struct ServerKind {
  const char* label;
  const char* binary;
  // Names another binary to run in its place (to compare two builds).
  const char* override_variable;
};
constexpr ServerKind kServers[] = {
    {"own", KESTRUNE_OWN_TRANSPORT_SERVER, "KESTRUNE_OWN_TRANSPORT_SERVER"},
    {"libtirpc_loop", KESTRUNE_LIBTIRPC_LOOP_SERVER, "KESTRUNE_LIBTIRPC_LOOP_SERVER"},
};

std::string server_binary(int kind) {
  const char* chosen = std::getenv(kServers[kind].override_variable);
  return chosen != nullptr && *chosen != '\0' ? chosen : kServers[kind].binary;
}

constexpr int kIdleConnections = 2000;
constexpr int kSamples = 200;
constexpr int kPipelined = 200;
// A bystander's call that takes longer than this is counted as stuck and
// ends its scenario: the runtime's loop can wait 35 s inside one read.
constexpr milliseconds kBystanderLimit{1000};
constexpr milliseconds kTrickleInterval{2};

// The server now running, and which of kServers it is.
std::unique_ptr<BenchServer> current_server;
int current_kind = -1;
std::vector<int> idle_fds;

void start_server(int kind) {
  current_server.reset();  // its registration is replaced by the next one's
  const std::string binary = server_binary(kind);
  current_server = std::make_unique<BenchServer>(binary);
  current_kind = kind;
  if (!current_server->ready()) std::fprintf(stderr, "%s did not start\n", binary.c_str());
}

// Setup callbacks run before a benchmark's threads start, so every thread
// finds the server up.
template <int Kind>
void use_server(const benchmark::State&) {
  if (current_kind != Kind || !current_server->ready()) start_server(Kind);
}

// A fresh server for each latency scenario: a stalled runtime loop would
// still be stuck in the next one.
template <int Kind>
void use_fresh_server(const benchmark::State&) {
  start_server(Kind);
}

template <int Kind>
void open_idle_connections(const benchmark::State& state) {
  use_server<Kind>(state);
  if (!current_server->ready()) return;
  // Each is served once, so that both loops have accepted it, and then left idle.
  for (int i = 0; i < kIdleConnections; ++i) {
    const int fd = connect_loopback(current_server->port());
    if (fd < 0 || !null_call(fd, 1, std::chrono::seconds(10))) {
      std::fprintf(stderr, "idle connection %d failed: %s\n", i, std::strerror(errno));
      if (fd >= 0) close(fd);
      break;
    }
    idle_fds.push_back(fd);
  }
}

void close_idle_connections() {
  for (int fd : idle_fds) close(fd);
  idle_fds.clear();
}

void close_idle_connections_after(const benchmark::State&) { close_idle_connections(); }

// Each thread is one client on a connection of its own, calling and
// waiting for each reply in turn.
void null_calls(benchmark::State& state) {
  if (!current_server || !current_server->ready()) return state.SkipWithError("no server");
  const int fd = connect_loopback(current_server->port());
  if (fd < 0) return state.SkipWithError("cannot connect");
  uint32_t xid = 1;
  // The threads start and stop their loops together, so the server's CPU
  // time read by the first one around its loop covers all their calls.
  const int64_t server_cpu_before = state.thread_index() == 0 ? current_server->cpu_ns() : -1;
  for (auto _ : state) {
    if (!null_call(fd, xid++, std::chrono::seconds(10))) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  const int64_t server_cpu_after = state.thread_index() == 0 ? current_server->cpu_ns() : -1;
  close(fd);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["idle"] = static_cast<double>(idle_fds.size());
  if (server_cpu_before >= 0 && server_cpu_after >= 0 && state.iterations() > 0) {
    // Server CPU per call: less disturbed by other work on the machine than
    // the wall time of a round trip, which mostly waits for wake-ups.
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    state.counters["server_us/call"] = static_cast<double>(server_cpu_after - server_cpu_before) / 1000.0 / calls;
  }
}

// Whole records at the front of `bytes`[0, have): how many, and where the
// first incomplete one begins (*used).
int count_records(const char* bytes, size_t have, size_t* used) {
  int records = 0;
  size_t at = 0;
  RecordExtent extent;
  while (scan_record(bytes + at, have - at, SIZE_MAX, &extent) == RecordScan::kComplete) {
    at += extent.end;
    ++records;
  }
  *used = at;
  return records;
}

// Each thread is one client on a connection of its own that keeps
// state.range(0) null calls in flight: it sends that many, then, as replies
// arrive, reads what came in one recv and sends as many new calls in one
// send. One iteration is one such exchange; calls/s counts replies.
void pipelined_null_calls(benchmark::State& state) {
  if (!current_server || !current_server->ready()) return state.SkipWithError("no server");
  const int depth = static_cast<int>(state.range(0));
  const int fd = connect_loopback(current_server->port());
  if (fd < 0) return state.SkipWithError("cannot connect");
  // Every call carries the same xid: the server answers each in order, and
  // only the count matters here.
  const std::string one = null_call_record(1);
  std::string calls;
  for (int i = 0; i < depth; ++i) calls += one;
  char buffer[64 << 10];
  size_t have = 0;
  int64_t answered = 0;
  const int64_t server_cpu_before = state.thread_index() == 0 ? current_server->cpu_ns() : -1;
  if (!send_all(fd, calls)) state.SkipWithError("send failed");
  for (auto _ : state) {
    const ssize_t got = ::recv(fd, buffer + have, sizeof buffer - have, 0);
    if (got <= 0) {
      state.SkipWithError("the server closed the connection");
      break;
    }
    have += static_cast<size_t>(got);
    size_t used = 0;
    const int replies = count_records(buffer, have, &used);
    std::memmove(buffer, buffer + used, have - used);
    have -= used;
    answered += replies;
    if (replies > 0 && !send_all(fd, calls.data(), one.size() * static_cast<size_t>(replies))) {
      state.SkipWithError("send failed");
      break;
    }
  }
  const int64_t server_cpu_after = state.thread_index() == 0 ? current_server->cpu_ns() : -1;
  // The calls still in flight are answered before the connection goes, so
  // that the next run starts on an idle server.
  int in_flight = depth;
  while (in_flight > 0) {
    const ssize_t got = ::recv(fd, buffer + have, sizeof buffer - have, 0);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    size_t used = 0;
    in_flight -= count_records(buffer, have, &used);
    std::memmove(buffer, buffer + used, have - used);
    have -= used;
  }
  close(fd);
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  if (server_cpu_before >= 0 && server_cpu_after >= 0 && answered > 0) {
    const double calls_all = static_cast<double>(answered) * state.threads();
    state.counters["server_us/call"] =
        static_cast<double>(server_cpu_after - server_cpu_before) / 1000.0 / calls_all;
  }
}

enum class Misbehaviour { kNone, kStalledHalfway, kTrickling, kPipelining };

// Another client's misbehaviour, kept up while the bystander samples.
class Misbehaver {
 public:
  Misbehaver(Misbehaviour what, uint16_t port) : what_(what) {
    if (what_ == Misbehaviour::kNone) return;
    fd_ = connect_loopback(port);
    if (fd_ < 0) return;
    const std::string record = null_call_record(7);
    if (what_ == Misbehaviour::kStalledHalfway) {
      send_all(fd_, record.substr(0, record.size() / 2));
      std::this_thread::sleep_for(milliseconds(20));  // the server has read it
    } else if (what_ == Misbehaviour::kTrickling) {
      trickler_ = std::thread([this] { trickle(); });
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  ~Misbehaver() {
    stop_ = true;
    if (trickler_.joinable()) trickler_.join();
    if (fd_ >= 0) close(fd_);
  }
  Misbehaver(const Misbehaver&) = delete;
  Misbehaver& operator=(const Misbehaver&) = delete;

  bool ok() const { return what_ == Misbehaviour::kNone || fd_ >= 0; }
  // Done right before each of the bystander's calls.
  void before_call() {
    if (what_ != Misbehaviour::kPipelining) return;
    std::string calls;
    for (int i = 0; i < kPipelined; ++i) calls += null_call_record(static_cast<uint32_t>(1000 + i));
    send_all(fd_, calls);  // and never reads a reply
  }

 private:
  // Whole null calls, one byte every kTrickleInterval; replies are read
  // and dropped.
  void trickle() {
    const std::string record = null_call_record(8);
    char drain[4096];
    while (!stop_) {
      for (size_t i = 0; i < record.size() && !stop_; ++i) {
        if (!send_all(fd_, record.data() + i, 1)) return;
        std::this_thread::sleep_for(kTrickleInterval);
        while (recv(fd_, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
      }
    }
  }

  Misbehaviour what_;
  int fd_ = -1;
  std::thread trickler_;
  std::atomic<bool> stop_{false};
};

// One run of a scenario: kSamples null calls of a bystander on its own
// connection, 1 ms apart, timed one by one.
void bystander(benchmark::State& state, Misbehaviour what) {
  if (!current_server || !current_server->ready()) return state.SkipWithError("no server");
  std::vector<double> micros;
  int stuck = 0;
  for (auto _ : state) {
    micros.clear();
    // Connected and served once before the other client starts, so that
    // the server has accepted it whatever the other one does.
    const int fd = connect_loopback(current_server->port());
    if (fd < 0 || !null_call(fd, 1, kBystanderLimit)) {
      if (fd >= 0) close(fd);
      state.SkipWithError("the bystander cannot connect");
      break;
    }
    Misbehaver other(what, current_server->port());
    if (!other.ok()) {
      close(fd);
      state.SkipWithError("the other client cannot connect");
      break;
    }
    for (int i = 0; i < kSamples; ++i) {
      other.before_call();
      const auto start = std::chrono::steady_clock::now();
      const bool answered = null_call(fd, static_cast<uint32_t>(10 + i), kBystanderLimit);
      const auto took = std::chrono::steady_clock::now() - start;
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      if (!answered) {
        ++stuck;
        break;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    close(fd);
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["worst_us"] = micros.back();
  state.counters["samples"] = static_cast<double>(micros.size());
  state.counters["stuck"] = stuck;  // 1: the worst is a lower bound
}

template <int Kind>
void register_for() {
  const std::string label = kServers[Kind].label;
  for (int threads : {1, 8, 32}) {
    benchmark::RegisterBenchmark(("NullCalls/" + label).c_str(), null_calls)
        ->Setup(use_server<Kind>)
        ->Threads(threads)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark(("PipelinedNullCalls/" + label).c_str(), pipelined_null_calls)
        ->Setup(use_server<Kind>)
        ->Arg(16)
        ->ArgName("in_flight")
        ->Threads(threads)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  benchmark::RegisterBenchmark(("NullCallsBeside2000Idle/" + label).c_str(), null_calls)
      ->Setup(open_idle_connections<Kind>)
      ->Teardown(close_idle_connections_after)
      ->Threads(1)
      ->UseRealTime()
      ->MinTime(2.0);
  const struct {
    const char* name;
    Misbehaviour what;
  } scenarios[] = {
      {"BystanderAlone", Misbehaviour::kNone},
      {"BystanderBesideStalledRecord", Misbehaviour::kStalledHalfway},
      {"BystanderBesideTrickler", Misbehaviour::kTrickling},
      {"BystanderBesidePipeliner", Misbehaviour::kPipelining},
  };
  for (const auto& s : scenarios) {
    benchmark::RegisterBenchmark((std::string(s.name) + "/" + label).c_str(), bystander, s.what)
        ->Setup(use_fresh_server<Kind>)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

// The 2,000 idle connections need as many descriptors here and in the
// server, which inherits this limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kIdleConnections + 64) {
    std::fprintf(stderr, "warning: only %llu descriptors; the idle benchmarks will fail\n",
                 static_cast<unsigned long long>(limit.rlim_cur));
  }
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
  const char* isolated = std::getenv("KESTRUNE_ISOLATED");
  if (isolated == nullptr || std::strcmp(isolated, "1") != 0) {
    std::fprintf(stderr, "%s starts servers that register with the port mapper; run it on an isolated host:\n"
                 "  tests/isolated/run %s\n", argv[0], argv[0]);
    return 2;
  }
  kestrune::bench::raise_descriptor_limit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrune::bench::register_for<0>();
  kestrune::bench::register_for<1>();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kestrune::bench::close_idle_connections();
  kestrune::bench::current_server.reset();
  return 0;
}
