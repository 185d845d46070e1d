// The wire soak: a real server on a test host of its own, several
// connections sending random well-formed calls of every procedure and
// malformed records at it, and a control connection checking that right
// calls keep getting right answers. Reports the calls made, whether the
// server died, the control connection's worst stall and the server's
// anonymous memory at start, along the way and after its timeout sweep has
// reclaimed what the connections left; then stops the server with SIGTERM,
// so that a sanitizer build reports leaks and errors as it exits.
//
//   wire_soak [--seconds N] [--connections N] [--seed N] [--stall-limit-ms N]
//
// Exit status 0 when the server never died, every control answer was
// right, the worst control stall stayed under the limit, every well-formed
// call got an accepted reply, and the server exited 0 with nothing on
// standard error from a sanitizer; 1 otherwise; 2 for a bad command line.
// Run it on a test host (tests/soak/run does) with KESTRUNE_SERVER set.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "call_generator.h"
#include "control_client.h"
#include "malformed_records.h"
#include "server_process.h"
#include "tests/integration/transport/raw_rpc.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

using Clock = std::chrono::steady_clock;

// Handle timeouts of the server under soak: short, so that its sweep
// reclaims what the connections abandon while the soak runs.
constexpr int kTxnTimeoutS = 2;
constexpr int kMaxTimeoutS = 4;
constexpr int kIdleTimeoutS = 3;

struct Options {
  unsigned seconds = 60;
  unsigned connections = 8;
  unsigned seed = std::random_device{}();
  unsigned stall_limit_ms = 2000;
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const unsigned value = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    if (name == "--seconds") o->seconds = value;
    else if (name == "--connections") o->connections = value;
    else if (name == "--seed") o->seed = value;
    else if (name == "--stall-limit-ms") o->stall_limit_ms = value;
    else return false;
  }
  return o->connections > 0;
}

// RssAnon of /proc/PID/status in KiB, or -1.
long rss_anon_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// What the connections saw; one lock guards it all.
struct Tally {
  std::mutex lock;
  uint64_t calls = 0;           // well-formed calls answered
  uint64_t malformed = 0;       // malformed records sent
  uint64_t connections = 0;     // connections opened
  std::map<std::string, uint64_t> outcomes;  // "kind: outcome" of malformed records; reply states of calls
  std::vector<std::string> faults;           // well-formed calls without an accepted reply
  // The slowest calls and malformed records: microseconds from send to reply, and what it was.
  std::multimap<uint64_t, std::string, std::greater<>> slowest;
  void took(uint64_t us, const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    slowest.emplace(us, what);
    if (slowest.size() > 5) slowest.erase(std::prev(slowest.end()));
  }
  void count(const std::string& what, uint64_t n = 1) {
    std::lock_guard<std::mutex> hold(lock);
    outcomes[what] += n;
  }
  void fault(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    if (faults.size() < 50) faults.push_back(what);
    outcomes["fault: " + what.substr(0, what.find(':'))] += 1;
  }
};

const char* accept_name(uint32_t stat) {
  static const char* names[] = {"SUCCESS", "PROG_UNAVAIL", "PROG_MISMATCH", "PROC_UNAVAIL", "GARBAGE_ARGS",
                                "SYSTEM_ERR"};
  return stat < 6 ? names[stat] : "accept_stat?";
}

// The outcome of reading one reply to a record sent, for the tally.
std::string outcome(const std::optional<std::string>& record, Clock::time_point sent) {
  if (!record) return Clock::now() - sent > std::chrono::milliseconds(2900) ? "no answer" : "closed";
  const auto reply = parse_reply(*record);
  if (!reply) return "reply that does not parse";
  if (reply->reply_stat == 1) return reply->stat == 0 ? "denied RPC_MISMATCH" : "denied AUTH_ERROR";
  return accept_name(reply->stat);
}

class Connection {
 public:
  Connection(unsigned index, unsigned seed, uint16_t port, Tally* tally)
      : generator_(seed, "soak"), port_(port), tally_(tally), xid_(index << 24) {}
  ~Connection() { hang_up(); }

  void run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      if (fd_ < 0 && !reconnect()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (generator_.random()() % 100 < 85) {
        calls();
      } else {
        malformed();
      }
    }
  }

 private:
  bool reconnect() {
    hang_up();
    fd_ = connect_loopback(port_);
    generator_.forget_handles();
    // A server that stops reading must not hold a sender for ever.
    const timeval send_limit{30, 0};
    if (fd_ >= 0) (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (fd_ >= 0) {
      std::lock_guard<std::mutex> hold(tally_->lock);
      ++tally_->connections;
    }
    return fd_ >= 0;
  }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // One call, or now and then several sent before any reply is read; the
  // replies must come back in order, each accepted.
  void calls() {
    const unsigned burst = generator_.random()() % 12 == 0 ? 2 + generator_.random()() % 6 : 1;
    std::vector<GeneratedCall> sent;
    std::string bytes;
    for (unsigned i = 0; i < burst; ++i) {
      sent.push_back(generator_.next());
      CallFields call;
      call.xid = ++xid_;
      call.procedure = sent.back().procedure;
      call.arguments = sent.back().arguments;
      if (generator_.random()() % 10 == 0) {
        call.credential_flavor = 1;
        call.credential = auth_sys_credential("soak", 1000, 1000, static_cast<int>(generator_.random()() % 17));
      }
      const size_t fragment = generator_.random()() % 6 == 0 ? 1 + generator_.random()() % 4096 : SIZE_MAX;
      bytes += as_record(call_message(call), fragment);
    }
    if (!send_all(fd_, bytes)) {
      tally_->fault("send failed: a well-formed call was refused");
      hang_up();
      return;
    }
    const uint32_t first_xid = xid_ - burst + 1;
    const auto sent_at = Clock::now();
    for (unsigned i = 0; i < burst; ++i) {
      const auto record = read_record(fd_, std::chrono::seconds(30));
      if (burst == 1) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at).count();
        tally_->took(static_cast<uint64_t>(us), "procedure " + std::to_string(sent[i].procedure) + ", " +
                                                   std::to_string(sent[i].arguments.size()) + " argument bytes");
      }
      const std::string proc = std::to_string(sent[i].procedure);
      if (!record) {
        tally_->fault("no reply: procedure " + proc + " (" + std::to_string(sent[i].arguments.size()) +
                      " argument bytes)");
        hang_up();
        return;
      }
      const auto reply = parse_reply(*record);
      if (!reply || reply->xid != first_xid + i) {
        tally_->fault("reply out of order or unparsable: procedure " + proc);
        hang_up();
        return;
      }
      if (reply->reply_stat != 0 || reply->stat != 0) {
        tally_->fault(std::string("not accepted: procedure ") + proc + " answered " +
                      (reply->reply_stat != 0 ? "MSG_DENIED" : accept_name(reply->stat)));
        continue;
      }
      generator_.took_reply(sent[i], reply->results);
      std::lock_guard<std::mutex> hold(tally_->lock);
      ++tally_->calls;
    }
  }

  void malformed() {
    const GeneratedCall valid = generator_.next();
    const MalformedRecord m = malformed_record(generator_.random(), ++xid_, valid);
    {
      std::lock_guard<std::mutex> hold(tally_->lock);
      ++tally_->malformed;
    }
    const auto sent = Clock::now();
    const bool delivered = send_all(fd_, m.bytes);
    switch (m.after) {
      case MalformedRecord::After::kHangUp:
        tally_->count(std::string(m.kind) + ": hung up");
        hang_up();
        return;
      case MalformedRecord::After::kReply: {
        const auto record = delivered ? read_record(fd_, std::chrono::seconds(30)) : std::nullopt;
        const std::string seen = outcome(record, sent);
        tally_->count(std::string(m.kind) + ": " + seen);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
        tally_->took(static_cast<uint64_t>(us), std::string("malformed ") + m.kind + ", " + seen);
        if (seen == m.expected && parse_reply(*record)->xid == xid_) return;
        tally_->fault(std::string("malformed ") + m.kind + ": answered " + seen + " where " + m.expected +
                      " is right");
        hang_up();
        return;
      }
      case MalformedRecord::After::kClosed: {
        const std::string seen = !delivered ? "closed while sending"
                                 : peer_closes(fd_, std::chrono::seconds(3)) ? "closed"
                                                                              : "left open";
        tally_->count(std::string(m.kind) + ": " + seen);
        if (seen == "left open") tally_->fault(std::string("malformed ") + m.kind + ": the connection was left open");
        hang_up();
        return;
      }
      case MalformedRecord::After::kAnything: {
        const auto record = delivered ? read_record(fd_, std::chrono::seconds(3)) : std::nullopt;
        const std::string seen = delivered ? outcome(record, sent) : "closed while sending";
        tally_->count(std::string(m.kind) + ": " + seen);
        if (seen != "no answer") {
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
          tally_->took(static_cast<uint64_t>(us), std::string("malformed ") + m.kind + ", " + seen);
        }
        hang_up();
        return;
      }
    }
  }

  CallGenerator generator_;
  uint16_t port_;
  Tally* tally_;
  uint32_t xid_;
  int fd_ = -1;
};

int soak(const Options& o) {
  std::printf("wire_soak: seed %u, %u connections, %u s, stall limit %u ms; server -t %d -T %d -I %d\n", o.seed,
              o.connections, o.seconds, o.stall_limit_ms, kTxnTimeoutS, kMaxTimeoutS, kIdleTimeoutS);
  std::fflush(stdout);
  // The C library keeps freed memory for reuse, so that the server's
  // RssAnon would show its high-water mark; told to give it back at once,
  // RssAnon follows what the server holds (a sanitizer's allocator ignores this).
  (void)::setenv("GLIBC_TUNABLES", "glibc.malloc.trim_threshold=0:glibc.malloc.mmap_threshold=65536", 0);
  TempDir dir;
  ServerProcess server({"-v", "-t", std::to_string(kTxnTimeoutS), "-T", std::to_string(kMaxTimeoutS), "-I",
                        std::to_string(kIdleTimeoutS), "-h", dir.sub("soak", true), "-h", dir.sub("control", true)});
  if (!server.wait_ready()) {
    std::fprintf(stderr, "wire_soak: the server did not start: %s\n", server.err().c_str());
    return 1;
  }
  const uint16_t port = server_port();
  const long rss_start = rss_anon_kib(server.pid());

  Tally tally;
  ControlReport control;
  std::mutex control_lock;
  std::atomic<bool> stop_connections{false}, stop_control{false};
  std::thread control_thread(run_control, "control", std::cref(stop_control), &control, &control_lock);
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Connection>> connections;
  for (unsigned i = 0; i < o.connections; ++i) {
    connections.push_back(std::make_unique<Connection>(i + 1, o.seed + i + 1, port, &tally));
    threads.emplace_back([&, i] { connections[i]->run(stop_connections); });
  }

  const auto start = Clock::now();
  long rss_peak = rss_start;
  bool crashed = false;
  long long reported_s = 0;
  while (Clock::now() - start < std::chrono::seconds(o.seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!server.running()) {
      crashed = true;
      break;
    }
    rss_peak = std::max(rss_peak, rss_anon_kib(server.pid()));
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (s / 10 > reported_s / 10) {
      reported_s = s;
      std::lock_guard<std::mutex> hold(tally.lock);
      std::printf("wire_soak: %llds: %llu calls, %llu malformed, RssAnon %ld KiB\n", static_cast<long long>(s),
                  static_cast<unsigned long long>(tally.calls), static_cast<unsigned long long>(tally.malformed),
                  rss_anon_kib(server.pid()));
      std::fflush(stdout);
    }
  }
  const long rss_loaded = crashed ? -1 : rss_anon_kib(server.pid());
  stop_connections = true;
  for (auto& t : threads) t.join();
  connections.clear();  // closes every connection: what they left is the sweep's now
  // The control connection goes on calling while the sweep reclaims the
  // abandoned handles (it runs after each call).
  if (!crashed) std::this_thread::sleep_for(std::chrono::seconds(kIdleTimeoutS + kMaxTimeoutS + 2));
  stop_control = true;
  control_thread.join();
  crashed = crashed || !server.running();
  const long rss_swept = crashed ? -1 : rss_anon_kib(server.pid());

  const std::string out = server.out();
  size_t timed_out = 0;
  for (size_t at = out.find("Timing out"); at != std::string::npos; at = out.find("Timing out", at + 1)) ++timed_out;
  int exit_status = -1;
  if (!crashed) {
    (void)::kill(server.pid(), SIGTERM);
    exit_status = server.wait_exit(std::chrono::seconds(120)).value_or(-1);
  }
  const std::string err = server.err();
  const bool sanitizer = err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;

  std::printf("wire_soak: calls answered %llu, malformed records %llu, connections %llu, handles timed out %zu\n",
              static_cast<unsigned long long>(tally.calls), static_cast<unsigned long long>(tally.malformed),
              static_cast<unsigned long long>(tally.connections), timed_out);
  for (const auto& [what, n] : tally.outcomes) {
    std::printf("wire_soak:   %-60s %llu\n", what.c_str(), static_cast<unsigned long long>(n));
  }
  for (const auto& [us, what] : tally.slowest) std::printf("wire_soak:   slow call %.1f ms: %s\n", us / 1000.0, what.c_str());
  std::printf("wire_soak: control rounds %llu, worst stall %.1f ms, wrong answers %zu\n",
              static_cast<unsigned long long>(control.rounds), control.worst_round_us / 1000.0,
              control.wrong_answers.size());
  std::printf("wire_soak: server RssAnon KiB: start %ld, peak %ld, end of load %ld, after the sweep %ld\n", rss_start,
              rss_peak, rss_loaded, rss_swept);
  std::printf("wire_soak: server %s; exit status after SIGTERM %d\n", crashed ? "CRASHED" : "ran throughout",
              exit_status);
  for (const std::string& f : tally.faults) std::printf("wire_soak: fault: %s\n", f.c_str());
  for (const std::string& w : control.wrong_answers) std::printf("wire_soak: control: %s\n", w.c_str());
  if (crashed || sanitizer || exit_status != 0) {
    std::printf("wire_soak: server standard error (last 8000 bytes):\n%s\n",
                err.substr(err.size() > 8000 ? err.size() - 8000 : 0).c_str());
  }
  const bool stalled = control.worst_round_us > o.stall_limit_ms * 1000ull;
  const bool failed = crashed || sanitizer || exit_status != 0 || !control.wrong_answers.empty() || stalled ||
                      control.rounds == 0 || !tally.faults.empty();
  std::printf("wire_soak: %s (seed %u)\n", failed ? "FAILED" : "passed", o.seed);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace kestrune::test

int main(int argc, char** argv) {
  kestrune::test::Options options;
  if (const char* s = std::getenv("KESTRUNE_SOAK_SECONDS")) options.seconds = static_cast<unsigned>(std::atoi(s));
  if (!kestrune::test::parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: wire_soak [--seconds N] [--connections N] [--seed N] [--stall-limit-ms N]\n");
    return 2;
  }
  return kestrune::test::soak(options);
}
