// Three replica loops on loopback, each with a thread of its own standing
// for its server's thread: it polls the loop's event descriptor, drains,
// applies committed entries and answers snapshots. Entries reach every
// owner in the same order, a follower refuses proposals, owners hear of a
// new leader, and stopping answers whatever was pending.
#include "replication/replica_loop/replica_loop.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"

namespace kestrune::replication {
namespace {

using namespace std::chrono_literals;
using Kind = ReplicaEvent::Kind;

std::string payload(uint64_t n) { return "entry-" + std::to_string(n); }

// Whether the engine has written a snapshot into data_dir.
bool has_snapshot(const std::string& data_dir) {
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(data_dir, error)) {
    if (file.path().filename().string().starts_with("snapshot-")) return true;
  }
  return false;
}

// Whether a closed segment of the engine's log in data_dir (a file named
// first-last) holds an entry at or before index.
bool log_reaches_back_to(const std::string& data_dir, uint64_t index) {
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(data_dir, error)) {
    const std::string name = file.path().filename().string();
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || name.find_first_not_of("0123456789-") != std::string::npos) continue;
    if (std::stoull(name.substr(0, dash)) <= index) return true;
  }
  return false;
}

// Small snapshot settings, so that 1000 entries make each member snapshot
// several times through its owner.
void small_snapshots(RaftNodeConfig* config) {
  config->snapshot_threshold = 128;
  config->snapshot_trailing = 64;
}

// One member's owner: its thread drains the loop and runs the tasks the
// test posts; the test reads what it recorded under its mutex.
class Owner : public ReplicaStore {
 public:
  using Task = std::function<void(ReplicaLoop&)>;

  explicit Owner(const RaftNodeConfig& config) : config_(config) {}
  ~Owner() override { finish(); }

  int start(std::string* error) {
    const int rc = ReplicaLoop::start(config_, this, &loop_, error);
    if (rc == 0) thread_ = std::thread([this] { run(); });
    return rc;
  }

  // Ends the owner's thread; then, on the calling thread, stops the loop
  // and drains its last events.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    thread_.join();
    loop_->stop();
    loop_->drain([this](const ReplicaEvent& event) { record(event); });
  }

  void post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }

  // Polls what the owner recorded until done holds (true) or limit passes.
  bool wait_for(const std::function<bool(const Owner&)>& done, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done(*this)) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The following read state: call them inside wait_for, or after finish().
  const std::vector<ReplicaEvent>& events() const { return events_; }
  std::vector<std::string> committed() const {
    std::vector<std::string> out;
    for (const auto& entry : applied_) out.push_back(entry.second);
    return out;
  }
  const std::vector<std::pair<uint64_t, std::string>>& applied() const { return applied_; }
  std::optional<ReplicaEvent> leadership() const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->kind == Kind::kLeadership) return *it;
    }
    return std::nullopt;
  }
  bool leads() const { return leadership() && leadership()->is_leader; }
  size_t count(Kind kind) const {
    size_t n = 0;
    for (const ReplicaEvent& event : events_) n += event.kind == kind;
    return n;
  }
  size_t snapshots() const { return snapshots_; }
  size_t restores() const { return restores_; }
  const std::vector<int>& refusals() const { return refusals_; }
  const RaftNodeConfig& config() const { return config_; }

  // Records a refused submit or barrier (from a task, on the owner's thread).
  void refused(int rc) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.push_back(rc);
  }

  // The store: the applied entries, on the owner's thread.
  int snapshot(std::string* image) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [index, bytes] : applied_) {
      image->append(std::to_string(index)).append(" ").append(bytes).append("\n");
    }
    ++snapshots_;
    return 0;
  }
  int restore(std::string_view image) override {
    std::lock_guard<std::mutex> lock(mutex_);
    applied_.clear();
    while (!image.empty()) {
      const size_t space = image.find(' ');
      const size_t end = image.find('\n');
      applied_.emplace_back(std::stoull(std::string(image.substr(0, space))),
                            std::string(image.substr(space + 1, end - space - 1)));
      image.remove_prefix(end + 1);
    }
    ++restores_;
    return 0;
  }

 private:
  void record(const ReplicaEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    if (event.kind == Kind::kCommitted) applied_.emplace_back(event.index, event.bytes);
  }

  void run() {
    for (;;) {
      std::vector<Task> tasks;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        tasks.swap(tasks_);
      }
      for (Task& task : tasks) task(*loop_);
      pollfd ready{loop_->event_fd(), POLLIN, 0};
      poll(&ready, 1, 5);
      loop_->drain([this](const ReplicaEvent& event) { record(event); });
    }
  }

  RaftNodeConfig config_;
  std::unique_ptr<ReplicaLoop> loop_;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool done_ = false;
  std::vector<Task> tasks_;
  std::vector<ReplicaEvent> events_;
  std::vector<std::pair<uint64_t, std::string>> applied_;
  std::vector<int> refusals_;
  size_t snapshots_ = 0;
  size_t restores_ = 0;
};

class ReplicaLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < cluster_.size(); ++i) owners_.push_back(std::make_unique<Owner>(cluster_.config(i)));
    for (auto& owner : owners_) {
      std::string error;
      ASSERT_EQ(owner->start(&error), 0) << error;
    }
    ASSERT_TRUE(wait_for_leader(-1)) << "no leader elected";
  }

  void TearDown() override {
    for (auto& owner : owners_) owner->finish();
  }

  // Waits until some owner other than `except` leads; leader_ is its index.
  bool wait_for_leader(int except) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < owners_.size(); ++i) {
        if (static_cast<int>(i) != except && owners_[i]->wait_for([](const Owner& o) { return o.leads(); }, 0ms)) {
          leader_ = static_cast<int>(i);
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Every request answered exactly once: token -> the statuses it got.
  static std::map<uint64_t, std::vector<int>> answers(const Owner& owner, Kind kind) {
    std::map<uint64_t, std::vector<int>> out;
    for (const ReplicaEvent& event : owner.events()) {
      if (event.kind == kind) out[event.token].push_back(event.status);
    }
    return out;
  }

  // Whether each submit answered 0 came after its own entry's kCommitted.
  static void expect_committed_before_answered(const Owner& owner) {
    std::map<std::string, size_t> committed_at;
    const auto& events = owner.events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind == Kind::kCommitted) committed_at.emplace(events[i].bytes, i);
      if (events[i].kind != Kind::kSubmitDone || events[i].status != 0) continue;
      const auto it = committed_at.find(payload(events[i].token));
      EXPECT_TRUE(it != committed_at.end() && it->second < i) << "token " << events[i].token << " answered first";
    }
  }

  // Submits entries [first, end) on the leader's owner and waits for every
  // answer; false when one is not 0.
  bool replicate(uint64_t first, uint64_t end) {
    Owner& leader = *owners_[leader_];
    size_t answered_before = 0;
    leader.wait_for(
        [&](const Owner& o) {
          answered_before = o.count(Kind::kSubmitDone);
          return true;
        },
        0ms);
    leader.post([&leader, first, end](ReplicaLoop& loop) {
      for (uint64_t n = first; n < end; ++n) {
        if (loop.submit(payload(n), n) != 0) leader.refused(-1);
      }
    });
    const size_t want = answered_before + (end - first);
    bool all_zero = false;
    const bool done = leader.wait_for(
        [&](const Owner& o) {
          if (o.count(Kind::kSubmitDone) < want) return false;
          all_zero = true;
          for (const auto& event : o.events()) all_zero &= event.kind != Kind::kSubmitDone || event.status == 0;
          return true;
        },
        60s);
    return done && all_zero && leader.wait_for([](const Owner& o) { return o.refusals().empty(); }, 0ms);
  }

  testing::Cluster cluster_{3, small_snapshots};
  std::vector<std::unique_ptr<Owner>> owners_;
  int leader_ = -1;
};

TEST_F(ReplicaLoopTest, CommittedEntriesReachEveryOwnerInOrder) {
  constexpr uint64_t kEntries = 1000;
  Owner& leader = *owners_[leader_];
  leader.post([&leader](ReplicaLoop& loop) {
    for (uint64_t n = 0; n < kEntries; ++n) {
      const int rc = loop.submit(payload(n), n);
      if (rc != 0) leader.refused(rc);
    }
  });
  ASSERT_TRUE(leader.wait_for([](const Owner& o) { return o.count(Kind::kSubmitDone) == kEntries; }, 60s));
  for (auto& owner : owners_) {
    ASSERT_TRUE(owner->wait_for([](const Owner& o) { return o.applied().size() >= kEntries; }, 30s))
        << "member " << owner->config().id;
  }
  // A barrier passes once everything before it is here.
  leader.post([](ReplicaLoop& loop) { ASSERT_EQ(loop.barrier(5000), 0); });
  ASSERT_TRUE(leader.wait_for([](const Owner& o) { return o.count(Kind::kBarrierDone) == 1; }, 10s));
  for (auto& owner : owners_) owner->finish();

  EXPECT_TRUE(leader.refusals().empty());
  const auto submitted = answers(leader, Kind::kSubmitDone);
  ASSERT_EQ(submitted.size(), kEntries);
  for (const auto& [token, statuses] : submitted) {
    EXPECT_EQ(statuses, std::vector<int>{0}) << "token " << token;
  }
  EXPECT_EQ(answers(leader, Kind::kBarrierDone)[5000], std::vector<int>{0});
  expect_committed_before_answered(leader);

  std::vector<std::string> expected;
  for (uint64_t n = 0; n < kEntries; ++n) expected.push_back(payload(n));
  for (auto& owner : owners_) {
    EXPECT_EQ(owner->committed(), expected) << "member " << owner->config().id;
    for (size_t i = 1; i < owner->applied().size(); ++i) {
      EXPECT_LT(owner->applied()[i - 1].first, owner->applied()[i].first) << "member " << owner->config().id;
    }
    // Snapshots were taken on the owner's thread, between its entries.
    EXPECT_GE(owner->snapshots(), 1u) << "member " << owner->config().id;
  }
}

TEST_F(ReplicaLoopTest, FollowerAnswersNotLeader) {
  Owner& follower = *owners_[(leader_ + 1) % owners_.size()];
  follower.post([](ReplicaLoop& loop) {
    ASSERT_EQ(loop.submit("refused", 7), 0);
    ASSERT_EQ(loop.barrier(8), 0);
  });
  ASSERT_TRUE(follower.wait_for(
      [](const Owner& o) { return o.count(Kind::kSubmitDone) == 1 && o.count(Kind::kBarrierDone) == 1; }, 10s));
  follower.finish();
  EXPECT_EQ(answers(follower, Kind::kSubmitDone)[7], std::vector<int>{kRaftNotLeader});
  EXPECT_EQ(answers(follower, Kind::kBarrierDone)[8], std::vector<int>{kRaftNotLeader});
  EXPECT_EQ(follower.count(Kind::kCommitted), 0u);
}

// Membership through the loop: a change answers once, the owners hear of
// the new configuration, and a member taken out can come back as a spare
// and then a voter.
TEST_F(ReplicaLoopTest, MembershipChangesGoThroughTheLoop) {
  Owner& leader = *owners_[leader_];
  const RaftNodeConfig& other = owners_[(leader_ + 1) % owners_.size()]->config();
  auto change = [&](uint64_t token, std::function<int(ReplicaLoop&)> start) {
    leader.post([&leader, start](ReplicaLoop& loop) {
      if (const int rc = start(loop); rc != 0) leader.refused(rc);
    });
    EXPECT_TRUE(leader.wait_for([&](const Owner& o) { return answers(o, Kind::kChangeDone).count(token) == 1; }, 10s));
    int status = -1;
    leader.wait_for([&](const Owner& o) { status = answers(o, Kind::kChangeDone)[token].at(0); return true; }, 0ms);
    return status;
  };
  auto members = [&] {
    std::vector<RaftMember> out;
    leader.wait_for([&](const Owner& o) { out = o.leadership()->members; return true; }, 0ms);
    return out;
  };
  ASSERT_EQ(members().size(), 3u);
  ASSERT_EQ(change(1, [&](ReplicaLoop& loop) { return loop.remove(other.id, 1); }), 0);
  ASSERT_TRUE(leader.wait_for([](const Owner& o) { return o.leadership()->members.size() == 2; }, 10s));
  for (const RaftMember& m : members()) EXPECT_NE(m.id, other.id);
  ASSERT_EQ(change(2, [&](ReplicaLoop& loop) { return loop.add(other.id, other.address, 2); }), 0);
  ASSERT_EQ(change(3, [&](ReplicaLoop& loop) { return loop.assign(other.id, RaftRole::kVoter, 3); }), 0);
  ASSERT_TRUE(leader.wait_for(
      [&](const Owner& o) {
        const std::vector<RaftMember> now = o.leadership()->members;
        for (const RaftMember& m : now) {
          if (m.id == other.id) return m.role == RaftRole::kVoter && m.address == other.address;
        }
        return false;
      },
      10s));
  EXPECT_NE(change(4, [&](ReplicaLoop& loop) { return loop.remove(99, 4); }), 0) << "no such member";
  EXPECT_TRUE(leader.refusals().empty());
}

TEST_F(ReplicaLoopTest, OwnersHearOfTheNewLeaderWhenTheLeaderStops) {
  const int old = leader_;
  uint64_t old_term = 0;
  ASSERT_TRUE(owners_[old]->wait_for([&](const Owner& o) { return (old_term = o.leadership()->term) > 0; }, 0ms));
  owners_[old]->finish();
  // Its own owner hears that it leads no more.
  ASSERT_TRUE(owners_[old]->leadership());
  EXPECT_FALSE(owners_[old]->leadership()->is_leader);

  ASSERT_TRUE(wait_for_leader(old)) << "no new leader";
  std::optional<ReplicaEvent> won;
  ASSERT_TRUE(owners_[leader_]->wait_for([&](const Owner& o) { return (won = o.leadership()).has_value(); }, 0ms));
  EXPECT_GT(won->term, old_term);
  EXPECT_EQ(won->leader_id, owners_[leader_]->config().id);
  const Owner& other = *owners_[3 - old - leader_];
  EXPECT_TRUE(other.wait_for(
      [&](const Owner& o) {
        const auto seen = o.leadership();
        return seen && seen->term >= won->term && seen->leader_address == owners_[leader_]->config().address &&
               !seen->is_leader;
      },
      10s))
      << "the follower never learned the new leader's address";
}

TEST_F(ReplicaLoopTest, StopAnswersEveryPendingRequest) {
  constexpr uint64_t kEntries = 200;
  Owner& leader = *owners_[leader_];
  leader.post([&leader](ReplicaLoop& loop) {
    for (uint64_t n = 0; n < kEntries; ++n) {
      if (loop.submit(payload(n), n) != 0) leader.refused(-1);
    }
    if (loop.barrier(kEntries) != 0) leader.refused(-1);
    loop.stop();
    // Stopped: refused at once, and no event follows.
    leader.refused(loop.submit("late", kEntries + 1));
    leader.refused(loop.barrier(kEntries + 2));
  });
  ASSERT_TRUE(leader.wait_for(
      [](const Owner& o) { return o.count(Kind::kSubmitDone) + o.count(Kind::kBarrierDone) == kEntries + 1; }, 10s));
  leader.finish();
  EXPECT_EQ(leader.refusals(), (std::vector<int>{kRaftShutdown, kRaftShutdown}));
  auto statuses = answers(leader, Kind::kSubmitDone);
  for (const auto& [token, status] : answers(leader, Kind::kBarrierDone)) statuses[token] = status;
  ASSERT_EQ(statuses.size(), kEntries + 1);
  for (const auto& [token, got] : statuses) {
    ASSERT_EQ(got.size(), 1u) << "token " << token;
    EXPECT_TRUE(got[0] == 0 || got[0] == kRaftShutdown || got[0] == kRaftLeadershipLost)
        << "token " << token << ": " << raft_status_text(got[0]);
  }
  expect_committed_before_answered(leader);
  EXPECT_FALSE(leader.leadership()->is_leader);
}

TEST_F(ReplicaLoopTest, RestartedMemberCatchesUpThroughItsOwner) {
  ASSERT_TRUE(replicate(0, 1000));
  const size_t down = (leader_ + 1) % owners_.size();
  // A follower applies what the leader's next message says is committed,
  // snapshots at most once per batch it applies, and writes the snapshot
  // after its owner has made it.
  ASSERT_TRUE(owners_[down]->wait_for(
      [&](const Owner& o) { return o.applied().size() == 1000 && has_snapshot(cluster_.config(down).data_dir); }, 10s));
  owners_[down]->finish();
  // Far enough past the stopped member that the leader's log no longer
  // reaches back to it: the leader's snapshot is restored through its
  // owner's thread, then the log follows.
  // In rounds: the leader snapshots at most once per batch it applies.
  for (uint64_t first = 1000; first < 2000; first += 200) ASSERT_TRUE(replicate(first, first + 200));
  // The leader drops the segments before its snapshot once it has written it.
  ASSERT_TRUE(owners_[leader_]->wait_for(
      [&](const Owner&) { return !log_reaches_back_to(cluster_.config(leader_).data_dir, 1001); }, 10s));
  owners_[down] = std::make_unique<Owner>(cluster_.config(down));
  std::string error;
  ASSERT_EQ(owners_[down]->start(&error), 0) << error;
  std::vector<std::string> expected;
  for (uint64_t n = 0; n < 2000; ++n) expected.push_back(payload(n));
  EXPECT_TRUE(owners_[down]->wait_for([&](const Owner& o) { return o.committed() == expected; }, 30s))
      << "the restarted member did not catch up";
  // Its own snapshot as it opened, then the leader's while it runs.
  owners_[down]->finish();
  EXPECT_GE(owners_[down]->restores(), 2u);
}

}  // namespace
}  // namespace kestrune::replication
