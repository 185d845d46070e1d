// A member of a replica set whose consensus engine runs on a thread of its
// own, so that the engine's stalls (tens of milliseconds at a log segment
// roll or a snapshot) never stall the thread that owns it: the server's,
// which applies what the set commits.
//
// The owner talks to the consensus thread through two queues. submit() and
// barrier() enqueue a request and wake the thread; the thread answers, and
// hands over each committed entry, through a queue of ReplicaEvents that
// event_fd() signals and drain() empties, in order. The state machine's
// apply, on the consensus thread, only copies the entry into that queue:
// the owner applies it when it drains. A submit's kSubmitDone with status 0
// comes after its entry's kCommitted, so an owner that applies each entry
// as it drains has applied it before it answers the submitter.
//
// Snapshots and restores are the owner's (ReplicaStore): the consensus
// thread asks through the same queue and waits until the owner's drain()
// has answered, so a snapshot is taken once every entry before it is
// applied. Until an asynchronous snapshot exists, the consensus thread is
// blocked (heartbeats included) while the owner takes or restores one.
//
// Loops of one process drive their engines one at a time (the engine's
// address parsing keeps process-wide state); a server has one.
//
// Every call below is made on the owner's thread (one thread at a time),
// and none of them throws. The consensus thread stops the process, with a
// line on standard error, if it runs out of memory handing over a
// committed entry: a member that dropped one would diverge.
#ifndef KESTRUNE_REPLICATION_REPLICA_LOOP_REPLICA_LOOP_H
#define KESTRUNE_REPLICATION_REPLICA_LOOP_REPLICA_LOOP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "replication/raft_adapter/raft_node.h"
#include "replication/replica_loop/replica_event.h"

namespace kestrune::replication {

// The replicated state as its owner keeps it; called on the owner's
// thread only: from inside ReplicaLoop::start() while the node opens, and
// from inside drain() afterwards.
class ReplicaStore {
 public:
  virtual ~ReplicaStore() = default;
  // A copy of the whole state, every entry drained so far applied, in
  // *image. 0, or a failure (the engine keeps its log and tries later).
  virtual int snapshot(std::string* image) = 0;
  // Replaces the whole state by a snapshot's image. 0, or a failure. The
  // image lives until this returns.
  virtual int restore(std::string_view image) = 0;
};

class ReplicaLoop {
 public:
  using EventHandler = std::function<void(const ReplicaEvent& event)>;

  // Opens the node (RaftNode::open: a snapshot of its own is restored into
  // store before this returns) and starts its consensus thread. 0 with
  // *loop set; the statuses of RaftNode::open, with a message in *error
  // when error is not null; EINVAL for a null store or loop; ENOMEM; an
  // errno value when the thread or its descriptors cannot be made. store
  // is not owned and must outlive the loop.
  static int start(const RaftNodeConfig& config, ReplicaStore* store, std::unique_ptr<ReplicaLoop>* loop,
                   std::string* error = nullptr);
  // Stops the loop (see stop()).
  ~ReplicaLoop();
  ReplicaLoop(const ReplicaLoop&) = delete;
  ReplicaLoop& operator=(const ReplicaLoop&) = delete;

  // Readable while events wait for drain(); stable for the loop's life.
  int event_fd() const;

  // Proposes entry (copied) under token, which its kSubmitDone carries. 0:
  // exactly one kSubmitDone with that token follows (kRaftNotLeader on a
  // member that does not lead). kRaftShutdown once stop() has begun;
  // ENOMEM. No event follows a refusal.
  int submit(std::string_view entry, uint64_t token);
  // Proposes a barrier under token: its kBarrierDone (status 0) comes after
  // the kCommitted of every entry committed before it. Statuses as submit.
  int barrier(uint64_t token);
  // Membership changes (RaftNode::add, assign, remove) under token, which
  // their kChangeDone carries (kRaftCantChange while another is under way).
  // Statuses as submit.
  int add(uint64_t id, std::string_view address, uint64_t token);
  int assign(uint64_t id, RaftRole role, uint64_t token);
  int remove(uint64_t id, uint64_t token);

  // Hands every waiting event to handle, in order, on this thread, and
  // answers the consensus thread's snapshot and restore requests among
  // them through the store. The number of events handled. handle must not
  // throw, nor call drain() or stop().
  size_t drain(const EventHandler& handle);

  // Closes the node on its thread and joins it. Every submit and barrier
  // accepted and not yet answered is answered: kRaftShutdown if the engine
  // never had it, else the engine's answer at its close (kRaftLeadershipLost
  // for a leader's proposals). Those answers, and any entry committed
  // meanwhile, wait for one more drain(). A snapshot or restore that the
  // thread waits for at that moment fails. Idempotent.
  void stop();

  struct Shared;  // what the two threads share, defined where it is implemented

 private:
  explicit ReplicaLoop(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace kestrune::replication

#endif
