// Figures of the consensus adapter on three nodes in one process, each on
// its own loop, all polled from one epoll set (as the server would):
//   throughput: entries committed and applied on the leader per second,
//               with 1 and with 64 entries in flight, 64 B and 4 KiB;
//   failover:   from closing the leader to another node leading;
//   stall:      the longest single step() of any node (the time in which
//               the loop, and so every client, waits) while writing
//               through several log segment rolls, per segment size;
//   beside:     the same writes with the consensus loops on a thread of
//               their own, and how late a loop on the calling thread (the
//               server's, in this design) ever wakes meanwhile.
//
//   raft_figures [ROUNDS [PART]]   (failover rounds, default 5; PART one of
//                                  throughput, failover, stall, beside:
//                                  only that)
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"

namespace {

using namespace std::chrono_literals;
using kestrune::replication::RaftNodeConfig;
using kestrune::replication::testing::Cluster;
using Clock = std::chrono::steady_clock;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "raft_figures: %s\n", what);
  std::exit(1);
}

void start_all(Cluster* cluster) {
  for (size_t i = 0; i < cluster->size(); ++i) {
    std::string error;
    if (cluster->start(i, &error) != 0) die(error.c_str());
  }
  if (!cluster->run_until([&] { return cluster->leader() >= 0; }, 10s)) die("no leader elected");
}

// Commits count entries of `bytes` bytes with up to in_flight unanswered;
// answers the seconds it took.
double commit(Cluster* cluster, int count, int in_flight, size_t bytes) {
  const std::string entry(bytes, 'x');
  int submitted = 0;
  int answered = 0;
  int failed = 0;
  const auto begun = Clock::now();
  const bool done = cluster->run_until(
      [&] {
        const int leader = cluster->leader();
        while (leader >= 0 && submitted - answered < in_flight && submitted < count) {
          if (cluster->node(leader).submit(entry, [&](int status, int64_t) {
                ++answered;
                failed += status != 0;
              }) != 0) {
            break;
          }
          ++submitted;
        }
        return answered == count;
      },
      600s);
  if (!done || failed != 0) die("entries not committed");
  return std::chrono::duration<double>(Clock::now() - begun).count();
}

void throughput() {
  std::printf("## Throughput (3 nodes, 64 MiB segments)\n\n| entry | in flight | entries | entries/s | MiB/s | worst step (ms) |\n|---|---|---|---|---|---|\n");
  for (const size_t bytes : {size_t{64}, size_t{4096}}) {
    for (const int in_flight : {1, 64}) {
      Cluster cluster(3, {}, false);
      start_all(&cluster);
      const int count = in_flight == 1 ? 3000 : 30000;
      cluster.reset_worst_step();
      const double seconds = commit(&cluster, count, in_flight, bytes);
      std::printf("| %zu B | %d | %d | %.0f | %.1f | %.2f |\n", bytes, in_flight, count, count / seconds,
                  count * static_cast<double>(bytes) / seconds / (1 << 20), ms(cluster.worst_step()));
      std::fflush(stdout);
    }
  }
}

void failover(int rounds) {
  std::printf("\n## Failover (election timeout 300 ms, pre-vote)\n\n| round | new leader after (ms) | old leader caught up after restart (ms) |\n|---|---|---|\n");
  Cluster cluster(3, {}, false);
  start_all(&cluster);
  for (int round = 1; round <= rounds; ++round) {
    commit(&cluster, 500, 64, 64);
    const int old_leader = cluster.leader();
    const auto stopped = Clock::now();
    cluster.stop(old_leader);
    if (!cluster.run_until([&] { return cluster.leader() >= 0; }, 30s)) die("no new leader");
    const auto elected = Clock::now();
    commit(&cluster, 500, 64, 64);
    cluster.machine(old_leader).clear();
    const auto restarted = Clock::now();
    if (cluster.start(old_leader) != 0) die("restart");
    const bool caught_up = cluster.run_until(
        [&] {
          const int leader = cluster.leader();
          return leader >= 0 && cluster.node(old_leader).last_applied() >= cluster.node(leader).last_applied();
        },
        60s);
    std::printf("| %d | %.0f | %s |\n", round, ms(elected - stopped),
                caught_up ? std::to_string(static_cast<int>(ms(Clock::now() - restarted))).c_str() : "not in 60 s");
    std::fflush(stdout);
  }
}

struct StallRun {
  double seconds;
  std::chrono::nanoseconds worst;  // the longest step
  int slow_steps;                  // turns with a step over 10 ms
};

// Commits count 4 KiB entries with 64 in flight, turn by turn.
StallRun write_through(Cluster* cluster, int count) {
  StallRun result{0, {}, 0};
  const int leader = cluster->leader();
  int submitted = 0;
  int answered = 0;
  const std::string entry(4096, 'x');
  const auto begun = Clock::now();
  while (answered < count) {
    while (submitted - answered < 64 && submitted < count &&
           cluster->node(leader).submit(entry, [&](int status, int64_t) {
             if (status != 0) die("entry not committed");
             ++answered;
           }) == 0) {
      ++submitted;
    }
    cluster->reset_worst_step();
    cluster->turn();
    if (cluster->worst_step() > 10ms) ++result.slow_steps;
    result.worst = std::max(result.worst, cluster->worst_step());
    if (Clock::now() - begun > 600s) die("stall run took too long");
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  return result;
}

constexpr int kStallEntries = 40000;  // 160 MiB of 4 KiB entries

void tune_log(RaftNodeConfig* config, size_t segment, unsigned threshold) {
  config->segment_bytes = segment;
  config->snapshot_threshold = threshold;
}

void stall() {
  std::printf("\n## Loop stall across segment rolls and snapshots (4 KiB entries, 64 in flight, 160 MiB)\n\n| segment | snapshot every | rolls | entries/s | worst step (ms) | steps over 10 ms |\n|---|---|---|---|---|---|\n");
  struct Run {
    size_t segment;
    unsigned threshold;
  };
  for (const Run run : {Run{8u << 20, 8192}, Run{64u << 20, 8192}, Run{8u << 20, 1000000}, Run{64u << 20, 1000000},
                        Run{256u << 20, 1000000}}) {
    Cluster cluster(3, [&](RaftNodeConfig* config) { tune_log(config, run.segment, run.threshold); }, false);
    start_all(&cluster);
    const StallRun result = write_through(&cluster, kStallEntries);
    std::printf("| %zu MiB | %s | %zu | %.0f | %.2f | %d |\n", run.segment >> 20,
                run.threshold < static_cast<unsigned>(kStallEntries) ? std::to_string(run.threshold).c_str() : "never",
                kStallEntries * size_t{4112} / run.segment, kStallEntries / result.seconds, ms(result.worst),
                result.slow_steps);
    std::fflush(stdout);
  }
}

// The consensus loops on a thread of their own, as the server will run
// them: the calling thread stands for the server's loop, waking every
// millisecond from its own epoll set, and records how late it ever woke.
void stall_beside() {
  std::printf("\n## Client loop beside a consensus thread (same writes)\n\n| segment | snapshot every | consensus worst step (ms) | client loop worst lateness (ms) | client wakes over 10 ms late |\n|---|---|---|---|---|\n");
  for (const size_t segment : {size_t{8} << 20, size_t{64} << 20}) {
    Cluster cluster(3, [&](RaftNodeConfig* config) { tune_log(config, segment, 8192); }, false);
    std::atomic<bool> done{false};
    StallRun result{};
    std::thread consensus([&] {
      start_all(&cluster);
      result = write_through(&cluster, kStallEntries);
      done = true;
    });
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec every_ms{{0, 1000000}, {0, 1000000}};
    timerfd_settime(timer_fd, 0, &every_ms, nullptr);
    epoll_event event{};
    event.events = EPOLLIN;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &event);
    std::chrono::nanoseconds worst{};
    int late = 0;
    auto last = Clock::now();
    while (!done) {
      epoll_event ready;
      if (epoll_wait(epoll_fd, &ready, 1, 100) == 1) {
        uint64_t ticks = 0;
        if (read(timer_fd, &ticks, sizeof ticks) != sizeof ticks) die("timerfd");
      }
      const auto now = Clock::now();
      const std::chrono::nanoseconds lateness = now - last - 1ms;
      worst = std::max(worst, lateness);
      if (lateness > 10ms) ++late;
      last = now;
    }
    consensus.join();
    close(timer_fd);
    close(epoll_fd);
    std::printf("| %zu MiB | 8192 | %.2f | %.2f | %d |\n", segment >> 20, ms(result.worst), ms(worst), late);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string part = argc > 2 ? argv[2] : "";
  if (part.empty() || part == "throughput") throughput();
  if (part.empty() || part == "failover") failover(rounds);
  if (part.empty() || part == "stall") stall();
  if (part.empty() || part == "beside") stall_beside();
  return 0;
}
