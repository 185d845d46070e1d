/*
 * Counts the distinct connections that commit in a turn, and lets the count of the last flushed
 * group decide how long the next flush is held back.
 */
#include "server/commit_gather.h"

#include <time.h>

#include <kestrune/internal/commit_groups.h>
#include <kestrune/store.h>

namespace kestrune {

void CommitGather::note_join(int fd) {
  if (fd < 0) return;
  const auto at = static_cast<size_t>(fd);
  if (at >= joined_in_turn_.size()) joined_in_turn_.resize(at + 1, 0);
  // A connection counts once per turn, however many commits it sends. Raising turn_ outdates every
  // mark, so the vector is never cleared.
  if (joined_in_turn_[at] == turn_) return;
  joined_in_turn_[at] = turn_;
  ++joined_;
}

int64_t CommitGather::wait_us(bool durable_group, int64_t now_us) {
  if (!durable_group || joined_ == 0 || joined_ >= expected_) return 0;
  // The moment starts at the first wait asked for; later calls in the turn get what is left of it.
  if (deadline_us_ == 0) deadline_us_ = now_us + kCommitGatherUs;
  return deadline_us_ > now_us ? deadline_us_ - now_us : 0;
}

void CommitGather::end_turn(bool durable_group) {
  if (durable_group) expected_ = joined_;
  ++turn_;
  joined_ = 0;
  deadline_us_ = 0;
}

CommitGather& commit_gather() {
  static CommitGather gather;
  return gather;
}

int64_t commit_gather_hook() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t now_us = int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
  return commit_gather().wait_us(kdb_commit_group_durable(), now_us);
}

}  // namespace kestrune
