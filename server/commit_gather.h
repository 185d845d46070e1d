// Durable commits of one turn share one flush. A turn that ends while the
// clients whose commits shared the last flush are still sending their next
// ones leaves those for a flush of their own after this one: under load the
// group splits in two and every commit waits for two flushes. So a turn
// whose group will be flushed waits a moment for as many committing
// connections as the last flushed group had, and ends as soon as they have
// joined or the moment is over. A group of no-sync commits never waits.
// The turn's commits (server/turn_commits.h) own the server's gatherer.
#ifndef KESTRUNE_SERVER_COMMIT_GATHER_H
#define KESTRUNE_SERVER_COMMIT_GATHER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

// The longest a turn waits for commits to join its flush, in microseconds:
// a few loopback round trips, well under one flush.
constexpr int64_t kCommitGatherUs = 100;

class CommitGather {
 public:
  // A commit of the call just served on connection fd joined the turn's
  // group.
  void note_join(int fd);
  // How long the turn may still wait, at now_us (a monotonic clock), given
  // whether its group will be flushed: 0 once as many connections joined as
  // in the last flushed group, when none has yet, or when the turn's moment
  // is over.
  int64_t wait_us(bool durable_group, int64_t now_us);
  // The turn ends: with durable_group, its joiners become the number the
  // next flushed turn waits for (fewer when some did not come in time).
  void end_turn(bool durable_group);

 private:
  std::vector<uint64_t> joined_in_turn_;  // by descriptor: the turn it last joined in
  uint64_t turn_ = 1;
  size_t joined_ = 0;    // connections that joined in this turn
  size_t expected_ = 0;  // connections that joined the last flushed group
  int64_t deadline_us_ = 0;
};

}  // namespace kestrune

#endif
