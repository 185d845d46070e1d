// The consensus adapter on a three-node replica set in one process:
// election, ordered replication, failover without losing an acknowledged
// entry, a restarted node catching up (from a snapshot, then the log), a
// joining node, and the adapter's answers to misuse.
#include "replication/raft_adapter/raft_node.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>

#include "cluster.h"
#include "replication/raft_adapter/frame.h"

namespace kestrune::replication {
namespace {

using namespace std::chrono_literals;
using testing::Cluster;

std::string payload(int n) { return "entry-" + std::to_string(n); }

// Small snapshot settings, so that a node kept down past a few hundred
// entries must catch up from a snapshot.
void small_snapshots(RaftNodeConfig* config) {
  config->snapshot_threshold = 128;
  config->snapshot_trailing = 64;
}

class RaftNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < cluster_.size(); ++i) {
      std::string error;
      ASSERT_EQ(cluster_.start(i, &error), 0) << error;
    }
    ASSERT_TRUE(cluster_.run_until([&] { return cluster_.leader() >= 0; }, 10s)) << "no leader elected";
  }

  // Submits count entries numbered from first on the leader, keeping up to
  // in_flight unanswered, until every one is acknowledged.
  void replicate(int first, int count, int in_flight) {
    int next = first;
    int pending = 0;
    int failed = 0;
    const int end = first + count;
    ASSERT_TRUE(cluster_.run_until(
        [&] {
          const int leader = cluster_.leader();
          while (leader >= 0 && pending < in_flight && next < end && failed == 0) {
            const std::string entry = payload(next);
            const int rc = cluster_.node(leader).submit(entry, [&, entry](int status, int64_t) {
              --pending;
              if (status == 0) {
                acknowledged_.insert(entry);
              } else {
                ++failed;
              }
            });
            if (rc != 0) break;
            ++pending;
            ++next;
          }
          return failed != 0 || (next == end && pending == 0);
        },
        30s))
        << "entries not acknowledged: " << pending;
    ASSERT_EQ(failed, 0);
  }

  // Runs until node i has applied what the leader has, failing when it
  // stops gaining on the leader for stall_limit.
  void catch_up(size_t i, std::chrono::milliseconds stall_limit) {
    uint64_t seen = cluster_.node(i).last_applied();
    auto moved = std::chrono::steady_clock::now();
    bool stalled = false;
    const bool done = cluster_.run_until(
        [&] {
          const int leader = cluster_.leader();
          if (leader < 0) return false;
          const uint64_t applied = cluster_.node(i).last_applied();
          if (applied >= cluster_.node(leader).last_applied() && applied > 0) return true;
          const auto now = std::chrono::steady_clock::now();
          if (applied != seen) {
            seen = applied;
            moved = now;
          } else if (now - moved > stall_limit) {
            stalled = true;
            return true;
          }
          return false;
        },
        30s);
    ASSERT_TRUE(done) << "node " << i + 1 << " did not catch up";
    ASSERT_FALSE(stalled) << "node " << i + 1 << " stopped catching up at index " << seen;
  }

  // Whether every running node has applied the same entries at the same
  // indexes, and they hold every acknowledged entry.
  void expect_identical_and_complete() {
    int reference = -1;
    for (size_t i = 0; i < cluster_.size(); ++i) {
      if (!cluster_.running(i)) continue;
      const auto& entries = cluster_.machine(i).entries();
      EXPECT_FALSE(cluster_.machine(i).index_went_back()) << "node " << i + 1;
      std::set<std::string> present;
      for (const auto& entry : entries) present.insert(entry.second);
      for (const std::string& entry : acknowledged_) {
        EXPECT_TRUE(present.count(entry) == 1) << "node " << i + 1 << " lacks acknowledged " << entry;
      }
      if (reference < 0) {
        reference = static_cast<int>(i);
      } else {
        EXPECT_EQ(entries, cluster_.machine(reference).entries()) << "nodes " << reference + 1 << " and " << i + 1;
      }
    }
  }

  // Runs until the leader has applied everything committed before now (a
  // barrier: a new leader learns what is committed only by committing an
  // entry of its own term) and every running node has applied as much.
  void settle() {
    int barrier = -1;
    ASSERT_TRUE(cluster_.run_until(
        [&] {
          const int leader = cluster_.leader();
          if (leader < 0) return false;
          if (barrier == -1 || (barrier != 0 && barrier != -2)) {
            barrier = -2;
            if (cluster_.node(leader).barrier([&](int status) { barrier = status; }) != 0) barrier = -1;
            return false;
          }
          if (barrier != 0) return false;
          for (size_t i = 0; i < cluster_.size(); ++i) {
            if (cluster_.running(i) && cluster_.node(i).last_applied() < cluster_.node(leader).last_applied()) {
              return false;
            }
          }
          return true;
        },
        10s));
  }

  Cluster cluster_{3, small_snapshots};
  std::set<std::string> acknowledged_;
};

TEST_F(RaftNodeTest, AppliesEntriesInOrderOnEveryNode) {
  replicate(0, 1000, 64);
  settle();
  expect_identical_and_complete();
  const int leader = cluster_.leader();
  ASSERT_EQ(cluster_.machine(leader).entries().size(), 1000u);
  for (int n = 0; n < 1000; ++n) EXPECT_EQ(cluster_.machine(leader).entries()[n].second, payload(n));
  // A peer that dies mid-write cannot end the process.
  struct sigaction pipe_action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
  // Every peer connection goes without Nagle's delay.
  for (size_t i = 0; i < cluster_.size(); ++i) EXPECT_EQ(cluster_.node(i).delayed_connections(), 0u);
}

TEST_F(RaftNodeTest, FailoverKeepsAcknowledgedEntriesAndTheOldLeaderCatchesUp) {
  replicate(0, 1000, 64);
  const int old_leader = cluster_.leader();
  const uint64_t old_term = cluster_.node(old_leader).current_term();
  cluster_.stop(old_leader);
  ASSERT_TRUE(cluster_.run_until([&] { return cluster_.leader() >= 0; }, 10s)) << "no new leader";
  const int leader = cluster_.leader();
  EXPECT_GT(cluster_.node(leader).current_term(), old_term);
  settle();
  expect_identical_and_complete();

  // Far enough past the stopped node that the leader's log no longer
  // reaches back to it: it restores a snapshot, then follows the log.
  replicate(1000, 400, 64);
  cluster_.machine(old_leader).clear();
  std::string error;
  ASSERT_EQ(cluster_.start(old_leader, &error), 0) << error;
  catch_up(old_leader, 5s);
  settle();
  // Its own snapshot when it opened, then the leader's.
  EXPECT_GE(cluster_.machine(old_leader).restores(), 2u);
  expect_identical_and_complete();
  ASSERT_EQ(cluster_.machine(old_leader).entries().size(), 1400u);
}

TEST_F(RaftNodeTest, BarrierAndLeaderQueries) {
  const int leader = cluster_.leader();
  uint64_t id = 0;
  std::string address;
  for (size_t i = 0; i < cluster_.size(); ++i) {
    if (static_cast<int>(i) == leader) continue;
    ASSERT_TRUE(cluster_.run_until([&] { return cluster_.node(i).leader(&id, &address); }, 5s));
    EXPECT_EQ(id, cluster_.config(leader).id);
    EXPECT_EQ(address, cluster_.config(leader).address);
    EXPECT_FALSE(cluster_.node(i).is_leader());
    // A follower refuses proposals and barriers; their completions never run.
    EXPECT_EQ(cluster_.node(i).submit("x", [](int, int64_t) { FAIL(); }), kRaftNotLeader);
    EXPECT_EQ(cluster_.node(i).barrier([](int) { FAIL(); }), kRaftNotLeader);
  }
  replicate(0, 10, 10);
  int barrier = -1;
  ASSERT_EQ(cluster_.node(leader).barrier([&](int status) { barrier = status; }), 0);
  ASSERT_TRUE(cluster_.run_until([&] { return barrier >= 0; }, 5s));
  EXPECT_EQ(barrier, 0);
  EXPECT_EQ(cluster_.machine(leader).entries().size(), 10u);
  // The result of the state machine reaches the submitter.
  int64_t result = -1;
  ASSERT_EQ(cluster_.node(leader).submit("counted", [&](int, int64_t r) { result = r; }), 0);
  ASSERT_TRUE(cluster_.run_until([&] { return result >= 0; }, 5s));
  EXPECT_EQ(result, 11);
}

TEST_F(RaftNodeTest, ClosingTheLeaderAnswersPendingEntriesAsOutcomeUnknown) {
  const int leader = cluster_.leader();
  std::vector<int> statuses;
  for (size_t i = 0; i < cluster_.size(); ++i) {
    if (static_cast<int>(i) != leader) cluster_.stop(i);
  }
  // Without a quorum nothing commits; closing ends what waits. The leader's
  // loop has not run since its peers closed, so it still leads.
  ASSERT_TRUE(cluster_.running(leader));
  ASSERT_EQ(cluster_.node(leader).submit("stranded", [&](int status, int64_t) { statuses.push_back(status); }), 0);
  cluster_.stop(leader);
  ASSERT_EQ(statuses.size(), 1u);
  // Its outcome is unknown to this node: the entry may yet be committed by
  // a new leader that has it.
  EXPECT_EQ(statuses[0], kRaftLeadershipLost) << raft_status_text(statuses[0]);
}

// The engine crashed (a null pointer) when a leader closed with its own log
// appends still being written; each round closes one just given entries.
TEST_F(RaftNodeTest, ClosingTheLeaderWithAppendsInFlightAnswersEveryEntry) {
  for (int round = 0; round < 4; ++round) {
    const int leader = cluster_.leader();
    int answered = 0;
    for (int n = 0; n < 200; ++n) {
      ASSERT_EQ(cluster_.node(leader).submit(payload(n), [&](int, int64_t) { ++answered; }), 0);
      if (n % 50 == 0) cluster_.node(leader).step();
    }
    cluster_.node(leader).step();
    cluster_.stop(leader);
    EXPECT_EQ(answered, 200) << "round " << round;
    ASSERT_EQ(cluster_.start(leader), 0);
    ASSERT_TRUE(cluster_.run_until([&] { return cluster_.leader() >= 0; }, 10s)) << "round " << round;
  }
}

TEST(RaftNodeJoinTest, JoiningNodeBecomesVoterAndReceivesHistory) {
  Cluster cluster(4, [](RaftNodeConfig* config) {
    std::erase_if(config->initial_voters, [](const RaftPeer& peer) { return peer.id == 4; });
    if (config->id == 4) config->initial_voters.clear();
  });
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(cluster.start(i), 0);
  ASSERT_TRUE(cluster.run_until([&] { return cluster.leader() >= 0; }, 10s));
  const int leader = cluster.leader();
  ASSERT_NE(leader, 3);
  int answered = 0;
  for (int n = 0; n < 50; ++n) {
    ASSERT_EQ(cluster.node(leader).submit(payload(n), [&](int status, int64_t) { answered += status == 0; }), 0);
  }
  ASSERT_TRUE(cluster.run_until([&] { return answered == 50; }, 10s));

  int added = -1;
  ASSERT_EQ(cluster.node(leader).add(4, cluster.config(3).address, [&](int status) { added = status; }), 0);
  // One change at a time.
  EXPECT_EQ(cluster.node(leader).add(5, "127.0.0.1:1", [](int) {}), kRaftCantChange);
  ASSERT_TRUE(cluster.run_until([&] { return added >= 0; }, 10s));
  ASSERT_EQ(added, 0);
  int assigned = -1;
  ASSERT_EQ(cluster.node(leader).assign(4, RaftRole::kVoter, [&](int status) { assigned = status; }), 0);
  ASSERT_TRUE(cluster.run_until([&] { return assigned >= 0; }, 10s));
  ASSERT_EQ(assigned, 0);
  EXPECT_EQ(cluster.node(leader).assign(4, RaftRole::kVoter, [](int) {}), kRaftBadMember);
  ASSERT_TRUE(cluster.run_until([&] { return cluster.machine(3).entries().size() == 50; }, 10s));
  EXPECT_EQ(cluster.machine(3).entries(), cluster.machine(leader).entries());
}

// A node told its members' addresses closes every connection from
// elsewhere before the engine takes a message from it. The members here are on 127.0.0.1,
// let in as members of the configuration although the list names only
// 192.0.2.1; a connection from 127.0.0.2 is closed.
TEST(RaftNodeAcceptTest, ConnectionsFromAddressesNotAMembersAreClosed) {
  Cluster cluster(3, [](RaftNodeConfig* config) { config->accept_from = {"192.0.2.1"}; });
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(cluster.start(i), 0);
  ASSERT_TRUE(cluster.run_until([&] { return cluster.leader() >= 0; }, 10s));
  const int leader = cluster.leader();
  int answered = 0;
  for (int n = 0; n < 20; ++n) {
    ASSERT_EQ(cluster.node(leader).submit(payload(n), [&](int status, int64_t) { answered += status == 0; }), 0);
  }
  ASSERT_TRUE(cluster.run_until([&] { return answered == 20; }, 10s));
  ASSERT_TRUE(cluster.run_until(
      [&] {
        for (size_t i = 0; i < 3; ++i) {
          if (cluster.machine(i).entries().size() != 20) return false;
        }
        return true;
      },
      10s))
      << "the members let one another in";

  const std::string& address = cluster.config(0).address;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  auto connect_from = [&](const char* source) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << source;
    return fd;
  };
  // The engine's transport reads a connection's handshake (its protocol,
  // the peer's id and address) before it hands the connection over: each
  // sends one, claiming to be member 2.
  auto handshake = [](int fd) {
    const std::string claimed = "127.0.0.1:1";
    std::string bytes;
    for (uint64_t word : {uint64_t{1}, uint64_t{2}, uint64_t{16}}) {
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
    }
    bytes += claimed;
    bytes.resize(24 + 16, '\0');
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  };
  const int stranger = connect_from("127.0.0.2");
  const int member = connect_from("127.0.0.1");
  handshake(stranger);
  handshake(member);
  (void)cluster.run_until([] { return false; }, 300ms);
  char byte = 0;
  EXPECT_EQ(recv(stranger, &byte, 1, MSG_DONTWAIT), 0) << "the stranger's connection is closed";
  EXPECT_EQ(recv(member, &byte, 1, MSG_DONTWAIT), -1) << "a member's address stays connected";
  EXPECT_EQ(errno, EAGAIN);
  close(stranger);
  close(member);
}

// The engine gets whole multiples of 8 bytes and the state machine the exact
// bytes back; what is not a frame is refused.
TEST(RaftFrameTest, PadsToEightBytesAndReadsBackExactly) {
  for (const std::string& bytes : {std::string(), std::string("a"), std::string(7, 'x'), std::string(8, 'y'),
                                    std::string(4097, 'z'), std::string("with\0zero", 9)}) {
    std::string frame(frame_size(bytes.size()), '?');
    EXPECT_EQ(frame.size() % 8, 0u);
    EXPECT_LT(frame.size(), bytes.size() + 16);
    frame_write(bytes, frame.data());
    std::string_view back;
    ASSERT_TRUE(frame_read(frame.data(), frame.size(), &back));
    EXPECT_EQ(back, bytes);
  }
  std::string frame(frame_size(3), '\0');
  frame_write("abc", frame.data());
  std::string_view back;
  EXPECT_FALSE(frame_read(frame.data(), 7, &back)) << "shorter than the length field";
  frame[0] = 100;  // a length beyond the frame
  EXPECT_FALSE(frame_read(frame.data(), frame.size(), &back));
}

TEST(RaftNodeOpenTest, RefusesBadConfigurations) {
  Cluster cluster(1);
  testing::LogMachine machine;
  std::unique_ptr<RaftNode> node;
  struct Case {
    const char* what;
    void (*spoil)(RaftNodeConfig*);
  } cases[] = {
      {"id 0", [](RaftNodeConfig* c) { c->id = 0; }},
      {"no address", [](RaftNodeConfig* c) { c->address.clear(); }},
      {"no data dir", [](RaftNodeConfig* c) { c->data_dir.clear(); }},
      {"not among its voters", [](RaftNodeConfig* c) { c->initial_voters[0].id = 9; }},
      {"zero election timeout", [](RaftNodeConfig* c) { c->election_timeout_ms = 0; }},
  };
  for (const Case& c : cases) {
    RaftNodeConfig config = cluster.config(0);
    c.spoil(&config);
    EXPECT_EQ(RaftNode::open(config, &machine, &node), EINVAL) << c.what;
    EXPECT_EQ(node, nullptr);
  }
  RaftNodeConfig config = cluster.config(0);
  config.data_dir += "/missing";
  std::string error;
  EXPECT_NE(RaftNode::open(config, &machine, &node, &error), 0);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace kestrune::replication
