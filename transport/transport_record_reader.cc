#include "transport/transport_record_reader.h"

#include <algorithm>
#include <cstring>

namespace kestrune {
namespace {

// Less spare room than this is not worth a read of its own.
constexpr size_t kLeastRoom = 4096;

}  // namespace

RecordReader::~RecordReader() {
  if (budget_ != nullptr) budget_->give_back(charged_);
}

bool RecordReader::charge_for(size_t extra) {
  if (budget_ == nullptr) return true;
  const size_t after = record_.capacity_for(extra);
  if (after == 0) return true;  // no allocation can succeed: kNoMemory follows
  const size_t wanted = budget_->charge_of(after);
  if (wanted <= charged_) return true;
  if (!budget_->take(wanted - charged_)) {
    over_budget_ = true;
    return false;
  }
  charged_ = wanted;
  return true;
}

void RecordReader::settle() {
  if (budget_ == nullptr) return;
  const size_t now = budget_->charge_of(record_.capacity());
  if (now >= charged_) return;
  budget_->give_back(charged_ - now);
  charged_ = now;
}

RecordReader::Status RecordReader::finish_fragment_if_done() {
  if (in_header_ || fragment_left_ != 0) return Status::kNeedMore;
  in_header_ = true;
  ++fragments_;
  if (last_fragment_) {
    complete_ = true;
    return Status::kComplete;
  }
  return Status::kNeedMore;
}

RecordReader::Status RecordReader::feed(const char* bytes, size_t n, size_t* taken) {
  size_t used = 0;
  Status status = complete_ ? Status::kComplete : Status::kNeedMore;
  while (status == Status::kNeedMore && used < n) {
    if (in_header_) {
      const size_t want = std::min(sizeof header_ - header_have_, n - used);
      std::memcpy(header_ + header_have_, bytes + used, want);
      header_have_ += want;
      used += want;
      if (header_have_ < sizeof header_) break;
      header_have_ = 0;
      const uint32_t word = (uint32_t{header_[0]} << 24) | (uint32_t{header_[1]} << 16) |
                            (uint32_t{header_[2]} << 8) | uint32_t{header_[3]};
      last_fragment_ = (word & 0x80000000u) != 0;
      fragment_left_ = word & 0x7fffffffu;
      // Checked against what the header announces, before any of it is
      // stored: an oversized record is refused at its first byte too many.
      if (fragment_left_ > max_record_ - record_.length()) {
        status = Status::kTooLong;
        break;
      }
      in_header_ = false;
      status = finish_fragment_if_done();
      continue;
    }
    const size_t want = std::min(fragment_left_, n - used);
    if (!charge_for(want)) {
      status = Status::kOverBudget;
      break;
    }
    if (!record_.append(bytes + used, want)) {
      status = Status::kNoMemory;
      break;
    }
    used += want;
    fragment_left_ -= want;
    status = finish_fragment_if_done();
  }
  if (used != 0) started_ = true;
  *taken = used;
  return status;
}

char* RecordReader::body_space(size_t most, size_t* room) {
  *room = 0;
  if (complete_ || in_header_ || fragment_left_ == 0) return nullptr;
  size_t want = std::min(most, fragment_left_);
  // The room already there is filled before the buffer grows: offering
  // more would double it while it is nearly empty, and a record would hold
  // (and be charged) up to twice what it needs.
  const size_t spare = record_.spare();
  if (spare < want && spare >= kLeastRoom) want = spare;
  if (!charge_for(want)) return nullptr;
  char* at = record_.reserve(want);
  if (at != nullptr) *room = want;
  return at;
}

RecordReader::Status RecordReader::commit_body(size_t n) {
  record_.commit(n);
  if (n != 0) started_ = true;
  fragment_left_ -= n;
  return finish_fragment_if_done();
}

void RecordReader::next(size_t keep) {
  record_.clear(keep);
  settle();
  header_have_ = 0;
  in_header_ = true;
  last_fragment_ = false;
  fragment_left_ = 0;
  fragments_ = 0;
  complete_ = false;
  started_ = false;
  over_budget_ = false;
}

}  // namespace kestrune
