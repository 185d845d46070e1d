#include "server/commit_gather.h"

namespace kestrune {

void CommitGather::note_join(int fd) {
  if (fd < 0) return;
  const auto at = static_cast<size_t>(fd);
  if (at >= joined_in_turn_.size()) joined_in_turn_.resize(at + 1, 0);
  if (joined_in_turn_[at] == turn_) return;
  joined_in_turn_[at] = turn_;
  ++joined_;
}

int64_t CommitGather::wait_us(bool durable_group, int64_t now_us) {
  if (!durable_group || joined_ == 0 || joined_ >= expected_) return 0;
  if (deadline_us_ == 0) deadline_us_ = now_us + kCommitGatherUs;
  return deadline_us_ > now_us ? deadline_us_ - now_us : 0;
}

void CommitGather::end_turn(bool durable_group) {
  if (durable_group) expected_ = joined_;
  ++turn_;
  joined_ = 0;
  deadline_us_ = 0;
}

}  // namespace kestrune
