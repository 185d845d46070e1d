// One measured load: N connections, each keeping D calls in flight (a new
// call for each reply checked), driven by up to T threads with an epoll set
// each (connection i belongs to thread i mod T; one thread by default: it
// served Redis and the echo faster than more threads did, since it wakes
// once for all the connections whose replies arrived), for
// a warm-up and then a measured window. The figures count only replies that
// arrived inside the window; the server's CPU time over the same window
// comes from the scheduler's run time of all its threads.
#ifndef KESTRUNE_BENCH_COMPARE_LOAD_RUN_H
#define KESTRUNE_BENCH_COMPARE_LOAD_RUN_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bench/compare/load_wire.h"

namespace kestrune::bench {

struct LoadPlan {
  Protocol protocol = Protocol::kRpc;
  Operation op = Operation::kNull;
  uint16_t port = 0;
  int connections = 1;
  int depth = 1;
  int threads = 1;
  int32_t db_id = 0;        // RPC database of gets and puts
  uint32_t keys = 100000;   // calls name keys drawn uniformly from [0, keys)
  bool every_key_once = false;  // instead: each key once, split over the connections, no window
  double warmup_seconds = 0.5;
  double seconds = 2.0;
  pid_t server_pid = 0;     // 0: no CPU figure
};

struct LoadResult {
  bool ok = false;
  std::string error;     // the first failure of any connection
  uint64_t calls = 0;    // replies checked inside the window
  double seconds = 0;    // length of the window
  double p50_us = 0;
  double p99_us = 0;
  double server_cpu_us_per_call = -1;  // -1 when not measured
};

// Runs the load and waits for every call in flight before it returns, so
// the next load starts on quiet connections. Any wrong reply, refused
// connection or lost connection makes ok false.
LoadResult run_load(const LoadPlan& plan);

// The scheduler's run time of every thread of `pid` so far, in
// nanoseconds; -1 when it cannot be read.
int64_t process_cpu_ns(pid_t pid);

}  // namespace kestrune::bench

#endif
