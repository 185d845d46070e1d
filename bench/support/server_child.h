// A server process that a benchmark starts: the given binary on a fresh
// temporary home, its output discarded, stopped with the benchmark. Only
// one server of the program can be registered at a time, so benchmarks
// that compare servers run them one after the other.
#ifndef KESTRUNE_BENCH_SUPPORT_SERVER_CHILD_H
#define KESTRUNE_BENCH_SUPPORT_SERVER_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace kestrune::bench {

class ServerChild {
 public:
  // Starts `binary -h <temporary folder>/home`, then asks `answers` every
  // 10 ms, for up to 20 s, until it says the server answers; ready() tells
  // whether it did before the time ran out or the process ended.
  ServerChild(const std::string& binary, const std::function<bool()>& answers);
  // Kills the process (SIGKILL) and removes the temporary folder.
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kestrune::bench

#endif
