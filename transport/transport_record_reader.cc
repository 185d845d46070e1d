#include "transport/transport_record_reader.h"

#include <algorithm>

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

RecordReader::Status RecordReader::status_of(RecordMarkReader::Step step) {
  switch (step) {
    case RecordMarkReader::Step::kRecordEnd:
      complete_ = true;
      return Status::kComplete;
    case RecordMarkReader::Step::kTooLong:
      return Status::kTooLong;
    default:
      return Status::kNeedMore;
  }
}

RecordReader::Status RecordReader::feed(const char* bytes, size_t n, size_t* taken) {
  size_t used = 0;
  Status status = complete_ ? Status::kComplete : Status::kNeedMore;
  while (status == Status::kNeedMore && used < n) {
    if (marks_.in_header()) {
      // An oversized record is refused at its header, before any of what
      // it announces is stored.
      size_t header_bytes = 0;
      status = status_of(marks_.take_header(bytes + used, n - used, &header_bytes));
      used += header_bytes;
      continue;
    }
    const size_t want = std::min(marks_.body_remaining(), n - used);
    if (!charge_for(want)) {
      status = Status::kOverBudget;
      break;
    }
    if (!record_.append(bytes + used, want)) {
      status = Status::kNoMemory;
      break;
    }
    used += want;
    status = status_of(marks_.took_body(want));
  }
  if (used != 0) started_ = true;
  *taken = used;
  return status;
}

char* RecordReader::body_space(size_t most, size_t* room) {
  *room = 0;
  if (complete_ || marks_.body_remaining() == 0) return nullptr;
  size_t want = std::min(most, marks_.body_remaining());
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
  return status_of(marks_.took_body(n));
}

void RecordReader::next(size_t keep) {
  record_.clear(keep);
  settle();
  marks_.next();
  complete_ = false;
  started_ = false;
  over_budget_ = false;
}

}  // namespace kestrune
