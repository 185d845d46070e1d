// A server process started by the transport benchmark: the given binary on
// a fresh temporary home, registered with this host's port mapper. Only one
// server of the program can be registered at a time, so the benchmark runs
// them one after the other.
#ifndef KESTRUNE_BENCH_TRANSPORT_BENCH_SERVER_H
#define KESTRUNE_BENCH_TRANSPORT_BENCH_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bench/support/server_child.h"

namespace kestrune::bench {

class BenchServer {
 public:
  // Starts `binary -h <temporary home>` with its output discarded, and
  // waits until the port mapper announces its port and it answers a null
  // call. ready() tells whether it did.
  // The process is killed (SIGKILL) and its home removed with the object.
  explicit BenchServer(const std::string& binary);

  bool ready() const { return child_.ready(); }
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // The CPU time the process has used so far, all its threads, in
  // nanoseconds (the scheduler's run time); -1 when it cannot be read.
  int64_t cpu_ns() const;

 private:
  uint16_t port_ = 0;  // before child_: its constructor sets it
  ServerChild child_;
};

}  // namespace kestrune::bench

#endif
