// A replica set in one process for tests and benchmarks: each node on its
// loop of its own, all polled from one epoll set in the calling thread (the
// shape the server uses), over loopback ports chosen free, in a temporary
// directory removed at the end.
#ifndef KESTRUNE_TESTS_UNIT_REPLICATION_CLUSTER_H
#define KESTRUNE_TESTS_UNIT_REPLICATION_CLUSTER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "replication/raft_adapter/raft_node.h"

namespace kestrune::replication::testing {

// Keeps every applied entry with its index (or, told not to keep them, only
// their count: for benchmarks); checks that indexes only grow.
class LogMachine : public RaftStateMachine {
 public:
  void keep_entries(bool keep) { keep_ = keep; }
  int64_t apply(uint64_t index, std::string_view entry) override;
  int snapshot(std::string* image) override;
  int restore(std::string_view image) override;

  const std::vector<std::pair<uint64_t, std::string>>& entries() const { return entries_; }
  bool index_went_back() const { return index_went_back_; }
  uint64_t restores() const { return restores_; }
  uint64_t applied() const { return applied_; }
  void clear() {
    const bool keep = keep_;
    *this = LogMachine();
    keep_ = keep;
  }

 private:
  std::vector<std::pair<uint64_t, std::string>> entries_;
  uint64_t last_index_ = 0;
  uint64_t applied_ = 0;
  bool keep_ = true;
  bool index_went_back_ = false;
  uint64_t restores_ = 0;
};

class Cluster {
 public:
  // n nodes, all initial voters; tune may change each node's config.
  explicit Cluster(size_t n, const std::function<void(RaftNodeConfig*)>& tune = {}, bool keep_entries = true);
  ~Cluster();

  size_t size() const { return members_.size(); }
  // Opens node i from its data directory (fresh or kept). 0 or its status.
  int start(size_t i, std::string* error = nullptr);
  // Closes node i; its data directory stays.
  void stop(size_t i);
  bool running(size_t i) const { return members_[i].node != nullptr; }
  RaftNode& node(size_t i) { return *members_[i].node; }
  LogMachine& machine(size_t i) { return members_[i].machine; }
  const RaftNodeConfig& config(size_t i) const { return members_[i].config; }

  // One turn: waits for any node's descriptor (at most its timers' wait,
  // and at most 10 ms), then steps every running node.
  void turn();
  // Turns until done() holds (true) or limit passes (false).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // The running node that is leader, or -1.
  int leader() const;
  // The longest single step() so far, and restarts that measure.
  std::chrono::nanoseconds worst_step() const { return worst_step_; }
  void reset_worst_step() { worst_step_ = {}; }

 private:
  struct Member {
    RaftNodeConfig config;
    LogMachine machine;
    std::unique_ptr<RaftNode> node;
  };
  std::string root_;
  int epoll_fd_ = -1;
  std::vector<Member> members_;
  std::chrono::nanoseconds worst_step_{};
};

}  // namespace kestrune::replication::testing

#endif
