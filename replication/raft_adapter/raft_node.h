// One member of a replica set: the consensus engine (Debian's libraft over
// its libuv back end) behind a small C++ surface. This folder is the only
// part of the tree that includes raft.h or names its types, so that another
// engine with the same model can take its place here alone.
//
// A node runs on a libuv loop of its own that the caller never sees. The
// caller drives it from its own event loop: it adds poll_fd() to its epoll
// set, waits at most poll_timeout_ms(), and calls step() (each ready node,
// or every node, once per turn). Every callback below (the state machine's
// and the completions) runs inside step() or close(), on the caller's
// thread; none of them may call close() on the node that runs it, and none
// may throw (they run inside the engine's C code).
//
// Statuses: 0, or one of the kRaft* codes below (or ENOMEM, EINVAL). None of
// the functions throws.
#ifndef KESTRUNE_REPLICATION_RAFT_ADAPTER_RAFT_NODE_H
#define KESTRUNE_REPLICATION_RAFT_ADAPTER_RAFT_NODE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::replication {

// The engine's failures as this adapter reports them, in a range of their
// own above the errno values.
constexpr int kRaftNotLeader = 4001;       // this node is not the leader: ask leader()
constexpr int kRaftLeadershipLost = 4002;  // leadership ended before the entry was known committed: outcome unknown
constexpr int kRaftShutdown = 4003;        // the node closed before the request completed: outcome unknown
constexpr int kRaftCantChange = 4004;      // a membership change is already in progress
constexpr int kRaftBadMember = 4005;       // the member id or address is taken, unknown, or the role is already its own
constexpr int kRaftIoError = 4006;         // the node's data directory failed (full, unreadable, damaged)
constexpr int kRaftTooBig = 4007;          // the entry is larger than the engine accepts
constexpr int kRaftFailed = 4008;          // any other failure of the engine (raft_node_error() tells more)

// A sentence for a status of this adapter (or an errno value).
const char* raft_status_text(int status);

// One voting member of the initial configuration.
struct RaftPeer {
  uint64_t id = 0;       // non-zero, unique in the set
  std::string address;   // "host:port" it listens on for the others
};

enum class RaftRole { kVoter, kStandby, kSpare };

// A member of the set's configuration as this node knows it.
struct RaftMember {
  uint64_t id = 0;
  std::string address;
  RaftRole role = RaftRole::kVoter;
  bool operator==(const RaftMember&) const = default;
};

struct RaftNodeConfig {
  uint64_t id = 0;
  std::string address;   // "host:port" this node listens on
  std::string data_dir;  // an existing directory that only this node uses
  // The initial voters, this node among them: a node whose data_dir holds
  // no state yet starts the set from them. Empty for a node that joins an
  // existing set (the leader adds it with add()); ignored on a restart.
  std::vector<RaftPeer> initial_voters;
  // The IP addresses (in the text inet_ntop gives them) the other members
  // connect from: a connection from any other address that is not the host
  // of a member in the configuration is closed before the engine takes a
  // message from it. Empty: any address is let in.
  std::vector<std::string> accept_from;
  unsigned election_timeout_ms = 300;
  unsigned heartbeat_timeout_ms = 50;
  bool pre_vote = true;  // a node cut off does not disrupt the leader when it returns
  // Larger segments mean fewer segment rolls, each of which stalls the
  // loop for tens of milliseconds while the old segment's kernel I/O
  // context is torn down (bench/replication/RESULTS.md).
  size_t segment_bytes = 64u << 20;
  unsigned snapshot_threshold = 8192;  // entries applied between two snapshots
  unsigned snapshot_trailing = 8192;   // entries kept in the log behind a snapshot
  // How long the leader waits for a peer to confirm a snapshot it sent
  // before it sends it again. The engine's own 30 s leaves a node that lost
  // the message (a connection that was just being made again) stuck that
  // long at one index.
  unsigned install_snapshot_timeout_ms = 2000;
  // The wait before connecting again to a peer that could not be reached:
  // how soon a restarted node hears from the leader (the engine's own is 1 s).
  unsigned connect_retry_delay_ms = 200;
};

// What the replicated state is. apply runs on every node for every
// committed entry, in log order; snapshot and restore run when the engine
// compacts its log and when a node catches up from a peer's snapshot.
class RaftStateMachine {
 public:
  virtual ~RaftStateMachine() = default;
  // Applies the entry at log index `index`. Answers the entry's result,
  // which the submitting node's completion receives (0 by convention for
  // success). Must be deterministic: every node computes the same.
  virtual int64_t apply(uint64_t index, std::string_view entry) = 0;
  // A copy of the whole state as of the last applied entry, in *image.
  // 0, or a failure (the engine then keeps its log and tries later).
  virtual int snapshot(std::string* image) = 0;
  // Replaces the whole state by a snapshot's image. 0, or a failure.
  virtual int restore(std::string_view image) = 0;
};

class RaftNode {
 public:
  using ApplyDone = std::function<void(int status, int64_t result)>;
  using Done = std::function<void(int status)>;

  // Opens the node in config.data_dir and starts it: a fresh node with
  // initial voters bootstraps the set, a node with state resumes from it
  // (its snapshot is restored and its log replayed into machine). Ignores
  // SIGPIPE for the process: a peer that dies mid-write must not end it.
  // 0 with *node set; EINVAL for a bad config; else the engine's failure,
  // with a message in *error when error is not null. machine is not owned
  // and must outlive the node.
  static int open(const RaftNodeConfig& config, RaftStateMachine* machine, std::unique_ptr<RaftNode>* node,
                  std::string* error = nullptr);
  // Closes the node (see close()).
  ~RaftNode();
  RaftNode(const RaftNode&) = delete;
  RaftNode& operator=(const RaftNode&) = delete;

  // The descriptor to wait on for readability; stable for the node's life.
  int poll_fd() const;
  // How long the caller may wait before the next step(): -1 for no limit.
  int poll_timeout_ms() const;
  // Runs what is ready without waiting: I/O, timers, completions.
  void step();

  // Proposes entry on the leader. 0: done runs once, inside a later step(),
  // with 0 and the state machine's result once the entry is committed and
  // applied here, or with kRaftLeadershipLost or kRaftShutdown when its
  // outcome is unknown. kRaftNotLeader (or another status) when it was not
  // proposed; done then never runs.
  int submit(std::string_view entry, ApplyDone done);
  // Proposes a barrier on the leader: done(0) once every entry before it is
  // applied here, which is what a linearizable read waits for. Statuses as
  // submit.
  int barrier(Done done);

  bool is_leader() const;
  // The leader this node knows of: false when it knows none.
  bool leader(uint64_t* id, std::string* address) const;
  uint64_t current_term() const;
  uint64_t last_applied() const;
  uint64_t last_index() const;
  uint64_t id() const;
  // The members of the configuration this node follows (the latest it
  // holds, committed or not), in the engine's order.
  std::vector<RaftMember> members() const;
  // On the leader, how far each member's log is known to match its own
  // (the highest index it reported replicated), with the leader's own last
  // index for itself; empty on any other node.
  std::vector<std::pair<uint64_t, uint64_t>> replicated() const;
  // Changes whenever the configuration members() reads does (the log
  // indexes of the configurations the engine holds).
  uint64_t members_version() const;

  // Membership changes, on the leader, one at a time: add() brings a new
  // member in as a spare, assign() gives it a role (kVoter once it has caught
  // up), remove() takes a member out. done runs as for barrier().
  int add(uint64_t id, const std::string& address, Done done);
  int assign(uint64_t id, RaftRole role, Done done);
  int remove(uint64_t id, Done done);

  // Connections to peers whose socket lacks TCP_NODELAY (should be none).
  size_t delayed_connections() const;
  // The engine's message for its latest failure.
  std::string last_error() const;

  // Stops the node: pending requests complete with kRaftLeadershipLost (a
  // leader's proposals) or kRaftShutdown, the loop runs until the engine and
  // its files are closed. No snapshot is taken:
  // to its peers this is the node's crash. Idempotent.
  void close();

  struct Engine;  // the node's state, defined where it is implemented

 private:
  explicit RaftNode(std::unique_ptr<Engine> engine);
  static int open_node(const RaftNodeConfig& config, RaftStateMachine* machine, std::unique_ptr<RaftNode>* node,
                       std::string* error);
  std::unique_ptr<Engine> engine_;
};

}  // namespace kestrune::replication

#endif
