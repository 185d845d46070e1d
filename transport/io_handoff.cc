/*
 * Connections move between threads as linked lists: one thread links a batch without a lock,
 * splices it onto a queue under that queue's lock, and the taker detaches the whole chain. The
 * count rises only after the splice, and the poke must come after that. The eventfd is written
 * only while the sleeper has declared itself asleep.
 */
#include "transport/io_handoff.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrune {

void HandoffQueue::put(Connection* first, Connection* last, size_t count) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (last_ == nullptr) {
      first_ = first;
    } else {
      last_->next_handoff = first;
    }
    last_ = last;
  }
  count_.fetch_add(count, std::memory_order_seq_cst);
}

Connection* HandoffQueue::take_all() {
  if (empty()) return nullptr;
  const std::lock_guard<std::mutex> hold(lock_);
  Connection* first = first_;
  size_t count = 0;
  // Counted by walking, since count_ may lag the list: with A counted and B linked but not yet
  // added, taking both wraps 1 - 2 until B's put adds its 1.
  for (Connection* c = first; c != nullptr; c = c->next_handoff) ++count;
  first_ = last_ = nullptr;
  count_.fetch_sub(count, std::memory_order_seq_cst);
  return first;
}

void HandoffBatch::add(Connection* connection, Connection::Handoff what) {
  connection->handoff = what;
  connection->next_handoff = nullptr;
  if (last_ == nullptr) {
    first_ = connection;
  } else {
    last_->next_handoff = connection;
  }
  last_ = connection;
  ++count_;
}

void HandoffBatch::put_in(HandoffQueue* queue) {
  if (first_ == nullptr) return;
  queue->put(first_, last_, count_);
  first_ = last_ = nullptr;
  count_ = 0;
}

HandoffWake::HandoffWake() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) error_ = errno;
}

HandoffWake::~HandoffWake() {
  if (fd_ >= 0) ::close(fd_);
}

void HandoffWake::drain() {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

void HandoffWake::poke() {
  if (!asleep_.load(std::memory_order_seq_cst)) return;
  const uint64_t one = 1;
  // A full counter (never, in practice) still wakes the sleeper.
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace kestrune
