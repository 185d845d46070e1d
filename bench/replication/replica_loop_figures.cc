// Figures of the consensus thread (ReplicaLoop) and the log entry codec:
//   loop:   three members in one process, each engine on a consensus
//           thread of its own, all three owners served by the calling
//           thread (standing for the servers' threads) through their event
//           descriptors: entries committed per second on the leader with
//           64 in flight, 64 B and 4 KiB, and how late the owners' thread
//           ever wakes from a 1 ms wait meanwhile (what a server's clients
//           would wait at worst);
//   codec:  encoding and decoding a turn's entry of 64 commits of 4 ops
//           each (64 B keys, 256 B values), entries and MiB per second.
//
//   replica_loop_figures [ENTRIES]   (entries per loop run, default 20000)
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cluster.h"
#include "replication/log_entry/log_entry.h"
#include "replication/replica_loop/replica_loop.h"

namespace {

using namespace std::chrono_literals;
using namespace kestrune::replication;
using Clock = std::chrono::steady_clock;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "replica_loop_figures: %s\n", what);
  std::exit(1);
}

// Counts what it applies; its image is the count.
class CountingStore : public ReplicaStore {
 public:
  int snapshot(std::string* image) override {
    *image = std::to_string(applied);
    return 0;
  }
  int restore(std::string_view image) override {
    applied = std::stoull(std::string(image));
    return 0;
  }
  uint64_t applied = 0;
};

void loop_figures(size_t bytes, uint64_t entries) {
  testing::Cluster cluster(3);
  CountingStore stores[3];
  std::unique_ptr<ReplicaLoop> loops[3];
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < 3; ++i) {
    std::string error;
    if (ReplicaLoop::start(cluster.config(i), &stores[i], &loops[i], &error) != 0) die(error.c_str());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, loops[i]->event_fd(), &event);
  }
  int leader = -1;
  uint64_t submitted = 0;
  uint64_t answered = 0;
  uint64_t failed = 0;
  std::chrono::nanoseconds worst_late{};
  Clock::time_point begun;
  const std::string entry(bytes, 'x');
  const auto deadline = Clock::now() + 120s;
  while (answered < entries && Clock::now() < deadline) {
    if (leader >= 0) {
      for (; submitted < entries && submitted - answered < 64; ++submitted) {
        if (loops[leader]->submit(entry, submitted) != 0) die("submit refused");
      }
    }
    epoll_event ready[3];
    const auto waited = Clock::now();
    epoll_wait(epoll_fd, ready, 3, 1);
    // Ready events end the wait early; only a wait past its 1 ms is late.
    const auto late = Clock::now() - waited - 1ms;
    if (leader >= 0) worst_late = std::max(worst_late, std::chrono::duration_cast<std::chrono::nanoseconds>(late));
    for (size_t i = 0; i < 3; ++i) {
      loops[i]->drain([&](const ReplicaEvent& event) {
        switch (event.kind) {
          case ReplicaEvent::Kind::kCommitted:
            ++stores[i].applied;
            break;
          case ReplicaEvent::Kind::kSubmitDone:
            ++answered;
            failed += event.status != 0;
            break;
          case ReplicaEvent::Kind::kLeadership:
            if (event.is_leader && leader < 0) {
              leader = static_cast<int>(i);
              begun = Clock::now();
            }
            break;
          case ReplicaEvent::Kind::kBarrierDone:
          case ReplicaEvent::Kind::kChangeDone:
            break;
        }
      });
    }
  }
  const auto took = Clock::now() - begun;
  if (answered < entries || failed != 0) die("entries not committed");
  std::printf("| %zu B | 64 | %.0f | %.2f |\n", bytes, static_cast<double>(entries) / seconds(took), ms(worst_late));
  for (auto& loop : loops) loop->stop();
  close(epoll_fd);
}

void codec_figures() {
  LogEntry entry;
  entry.home = 1;
  for (uint32_t c = 0; c < 64; ++c) {
    LogCommit commit{7, c + 1, kCommitDurable, {}, {}};
    for (int op = 0; op < 4; ++op) commit.main.push_back({true, std::string(64, 'k'), std::string(256, 'v')});
    entry.commits.push_back(std::move(commit));
  }
  std::string bytes;
  constexpr int kRounds = 2000;
  auto begun = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (encode_log_entry(entry, &bytes) != 0) die("encode");
  }
  const double encode_s = seconds(Clock::now() - begun);
  LogEntry back;
  begun = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (decode_log_entry(bytes, &back) != 0) die("decode");
  }
  const double decode_s = seconds(Clock::now() - begun);
  const double mib = static_cast<double>(bytes.size()) * kRounds / (1 << 20);
  std::printf("| encode | %zu B | %.0f | %.0f |\n", bytes.size(), kRounds / encode_s, mib / encode_s);
  std::printf("| decode | %zu B | %.0f | %.0f |\n", bytes.size(), kRounds / decode_s, mib / decode_s);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  std::printf("| entry | in flight | entries/s | owners' thread, worst lateness (ms) |\n|---|---|---|---|\n");
  loop_figures(64, entries);
  loop_figures(4096, entries);
  std::printf("\n| codec | entry | entries/s | MiB/s |\n|---|---|---|---|\n");
  codec_figures();
  return 0;
}
