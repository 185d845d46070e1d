// How connections pass between the executing thread and the I/O threads:
// a queue of connections linked through their own next_handoff (nothing is
// allocated, so a handoff cannot fail), and the wake-up of a thread asleep
// in epoll_wait. A connection is in at most one queue at a time: whoever
// took it from a queue owns it until it puts it in another.
#ifndef KESTRUNE_TRANSPORT_IO_HANDOFF_H
#define KESTRUNE_TRANSPORT_IO_HANDOFF_H

#include <atomic>
#include <cstddef>
#include <mutex>

#include "transport/connection.h"

namespace kestrune {

// Connections in the order they were put in; many threads may put, one takes.
class HandoffQueue {
 public:
  // Appends the connections from `first` to `last` (linked through
  // next_handoff, last's link null) in their order.
  void put(Connection* first, Connection* last, size_t count);
  // Takes every connection queued, first to last (linked as above), or null.
  Connection* take_all();
  // True while none is queued; exact once the thread that takes has seen
  // it, since putting counts before it wakes anyone (HandoffWake).
  bool empty() const { return count_.load(std::memory_order_seq_cst) == 0; }

 private:
  std::mutex lock_;
  Connection* first_ = nullptr;
  Connection* last_ = nullptr;
  std::atomic<size_t> count_{0};
};

// A batch being made by one thread for one queue: linked as it grows, put
// in one step.
class HandoffBatch {
 public:
  void add(Connection* connection, Connection::Handoff what);
  bool empty() const { return first_ == nullptr; }
  // Puts the batch in `queue` and empties it.
  void put_in(HandoffQueue* queue);

 private:
  Connection* first_ = nullptr;
  Connection* last_ = nullptr;
  size_t count_ = 0;
};

// An eventfd in the sleeper's epoll set, written only while the sleeper
// says it sleeps. The sleeper calls sleeping(), checks its queue once more
// and waits only when it is empty; the waker puts its batch, then calls
// poke(). Both steps are sequentially consistent, so either the sleeper
// sees the batch or the waker sees it asleep.
class HandoffWake {
 public:
  HandoffWake();
  ~HandoffWake();
  HandoffWake(const HandoffWake&) = delete;
  HandoffWake& operator=(const HandoffWake&) = delete;

  // The eventfd (-1 when it could not be made: errno() says why).
  int fd() const { return fd_; }
  int error() const { return error_; }
  void sleeping() { asleep_.store(true, std::memory_order_seq_cst); }
  void awake() { asleep_.store(false, std::memory_order_relaxed); }
  // Empties the eventfd after it woke the sleeper.
  void drain();
  // Wakes the sleeper if it sleeps; never blocks.
  void poke();

 private:
  int fd_;
  int error_ = 0;
  std::atomic<bool> asleep_{false};
};

}  // namespace kestrune

#endif
