#include "replica_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrune::replication {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

void signal_fd(int fd) {
  const uint64_t one = 1;
  // Only a counter at its ceiling refuses a write, and then it is readable.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void clear_fd(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

// The consensus thread cannot refuse a committed entry or an answer: a
// member that cannot hand one over would diverge, so it stops instead.
[[noreturn]] void out_of_memory() {
  std::fputs("kestrune replication: out of memory on the consensus thread; stopping\n", stderr);
  std::abort();
}

// The engine's TCP back end parses addresses with strtok, whose state is the
// process's: engines on different threads of one process (the tests' sets)
// are driven one at a time. A server has one; this lock costs it nothing.
std::mutex& engine_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A request from the owner to the consensus thread.
struct Request {
  enum class Kind { kSubmit, kBarrier, kAdd, kAssign, kRemove };
  Kind kind = Kind::kSubmit;
  std::string entry;  // kSubmit: the entry; kAdd: the member's address
  uint64_t token = 0;
  uint64_t member = 0;  // kAdd, kAssign, kRemove
  RaftRole role = RaftRole::kVoter;

  // The event that answers it.
  ReplicaEvent::Kind answer() const {
    return kind == Kind::kSubmit    ? ReplicaEvent::Kind::kSubmitDone
           : kind == Kind::kBarrier ? ReplicaEvent::Kind::kBarrierDone
                                    : ReplicaEvent::Kind::kChangeDone;
  }
};

// A snapshot or restore that the consensus thread waits for the owner to
// make; it lives on the consensus thread's stack while it waits.
struct StoreRequest {
  bool restore = false;
  std::string* image = nullptr;  // snapshot: where the owner puts it
  std::string_view restored;     // restore: what the owner restores
  int status = 0;
  bool done = false;
};

// What the events queue holds: an event for the owner's handler, or a
// store request for drain() to answer.
struct Item {
  ReplicaEvent event;
  StoreRequest* request = nullptr;
};

struct Leadership {
  uint64_t term = 0;
  bool is_leader = false;
  uint64_t leader_id = 0;
  std::vector<RaftMember> members;
  bool operator==(const Leadership&) const = default;
};

class QueueingMachine : public RaftStateMachine {
 public:
  explicit QueueingMachine(ReplicaLoop::Shared* shared) : shared_(shared) {}
  int64_t apply(uint64_t index, std::string_view entry) override;
  int snapshot(std::string* image) override;
  int restore(std::string_view image) override;

 private:
  int ask(StoreRequest* request);
  ReplicaLoop::Shared* shared_;
};

}  // namespace

struct ReplicaLoop::Shared {
  explicit Shared(ReplicaStore* owner_store) : store(owner_store), machine(this) {}
  ~Shared() {
    // Closes the node (if start() failed after opening it) before the machine goes.
    std::lock_guard<std::mutex> lock(engine_mutex());
    node.reset();
  }

  ReplicaStore* store;
  QueueingMachine machine;
  std::unique_ptr<RaftNode> node;
  Fd wake_fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};   // readable while requests wait for the consensus thread
  Fd event_fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // readable while events wait for the owner
  Fd epoll_fd{epoll_create1(EPOLL_CLOEXEC)};            // the consensus thread's: the node's descriptor and wake_fd
  std::thread thread;
  // True while RaftNode::open runs on the owner's thread, before the
  // consensus thread exists: the store is then called directly.
  bool opening = false;
  bool owner_stopped = false;  // the owner's thread only

  std::mutex requests_mutex;
  std::deque<Request> requests;  // guarded by requests_mutex
  bool stopping = false;         // guarded by requests_mutex

  std::mutex events_mutex;
  std::condition_variable answered;  // a store request is done, or closing is set
  std::deque<Item> events;           // guarded by events_mutex
  bool closing = false;              // guarded by events_mutex: no store request will be answered

  Leadership reported;  // the consensus thread's
  uint64_t reported_members = ~uint64_t{0};  // members_version() when reported last
  // The consensus thread's hold of engine_mutex() while it drives the
  // engine, released while it waits for the owner.
  std::unique_lock<std::mutex> engine_lock{engine_mutex(), std::defer_lock};

  void push(Item item) {
    {
      std::lock_guard<std::mutex> lock(events_mutex);
      events.push_back(std::move(item));
    }
    signal_fd(event_fd.get());
  }

  void answer(ReplicaEvent::Kind kind, uint64_t token, int status) {
    try {
      Item item;
      item.event.kind = kind;
      item.event.token = token;
      item.event.status = status;
      push(std::move(item));
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
  }

  void perform(Request& request) {
    const uint64_t token = request.token;
    const ReplicaEvent::Kind kind = request.answer();
    auto done = [this, token, kind](int status) { answer(kind, token, status); };
    int rc = 0;
    switch (request.kind) {
      case Request::Kind::kBarrier:
        rc = node->barrier(done);
        break;
      case Request::Kind::kSubmit:
        rc = node->submit(request.entry, [done](int status, int64_t) { done(status); });
        break;
      case Request::Kind::kAdd:
        rc = node->add(request.member, request.entry, done);
        break;
      case Request::Kind::kAssign:
        rc = node->assign(request.member, request.role, done);
        break;
      case Request::Kind::kRemove:
        rc = node->remove(request.member, done);
        break;
    }
    if (rc != 0) answer(kind, token, rc);
  }

  void report_leadership() {
    try {
      const uint64_t version = node->members_version();
      Leadership now{node->current_term(), node->is_leader(), 0, {}};
      std::string address;
      node->leader(&now.leader_id, &address);
      if (now.term == reported.term && now.is_leader == reported.is_leader && now.leader_id == reported.leader_id &&
          version == reported_members) {
        return;
      }
      now.members = node->members();
      reported_members = version;
      if (now == reported) return;
      reported = now;
      Item item;
      item.event.kind = ReplicaEvent::Kind::kLeadership;
      item.event.term = now.term;
      item.event.is_leader = now.is_leader;
      item.event.leader_id = now.leader_id;
      item.event.leader_address = std::move(address);
      item.event.members = now.members;
      push(std::move(item));
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
  }

  // The consensus thread: waits on the node and on wake_fd, hands the
  // owner's requests to the node, steps it, and closes it when told.
  void run() {
    for (;;) {
      engine_lock.lock();
      std::deque<Request> taken;
      bool stop_now = false;
      {
        std::lock_guard<std::mutex> lock(requests_mutex);
        taken.swap(requests);
        stop_now = stopping;
      }
      for (Request& request : taken) {
        if (stop_now) {
          answer(request.answer(), request.token, kRaftShutdown);
        } else {
          perform(request);
        }
      }
      if (stop_now) break;
      node->step();
      report_leadership();
      const int timeout_ms = node->poll_timeout_ms();
      engine_lock.unlock();
      epoll_event ready[2];
      const int n = epoll_wait(epoll_fd.get(), ready, 2, timeout_ms);
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == wake_fd.get()) clear_fd(wake_fd.get());
      }
    }
    // Whatever the engine still holds is answered inside close().
    node->close();
    report_leadership();
    engine_lock.unlock();
  }
};

namespace {

int64_t QueueingMachine::apply(uint64_t index, std::string_view entry) {
  try {
    Item item;
    item.event.kind = ReplicaEvent::Kind::kCommitted;
    item.event.index = index;
    item.event.bytes.assign(entry);
    shared_->push(std::move(item));
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  return 0;
}

int QueueingMachine::ask(StoreRequest* request) {
  try {
    Item item;
    item.request = request;
    std::unique_lock<std::mutex> lock(shared_->events_mutex);
    if (shared_->closing) return kRaftShutdown;
    shared_->events.push_back(std::move(item));
    lock.unlock();
    signal_fd(shared_->event_fd.get());
    lock.lock();
    // Other engines of the process may run meanwhile: none of this one's
    // parsing is under way inside a state machine call.
    shared_->engine_lock.unlock();
    shared_->answered.wait(lock, [&] { return request->done || shared_->closing; });
    const int status = request->done ? request->status : kRaftShutdown;
    lock.unlock();
    shared_->engine_lock.lock();
    return status;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int QueueingMachine::snapshot(std::string* image) {
  if (shared_->opening) return shared_->store->snapshot(image);
  StoreRequest request;
  request.image = image;
  return ask(&request);
}

int QueueingMachine::restore(std::string_view image) {
  if (shared_->opening) return shared_->store->restore(image);
  StoreRequest request;
  request.restore = true;
  request.restored = image;
  return ask(&request);
}

}  // namespace

ReplicaLoop::ReplicaLoop(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

ReplicaLoop::~ReplicaLoop() { stop(); }

int ReplicaLoop::start(const RaftNodeConfig& config, ReplicaStore* store, std::unique_ptr<ReplicaLoop>* loop,
                       std::string* error) {
  if (store == nullptr || loop == nullptr) return EINVAL;
  std::unique_ptr<Shared> shared(new (std::nothrow) Shared(store));
  if (shared == nullptr) return ENOMEM;
  Shared& s = *shared;
  if (s.wake_fd.get() < 0 || s.event_fd.get() < 0 || s.epoll_fd.get() < 0) return errno != 0 ? errno : EMFILE;

  s.opening = true;
  std::unique_lock<std::mutex> engine(engine_mutex());
  const int rc = RaftNode::open(config, &s.machine, &s.node, error);
  engine.unlock();
  s.opening = false;
  if (rc != 0) return rc;
  for (const int fd : {s.node->poll_fd(), s.wake_fd.get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(s.epoll_fd.get(), EPOLL_CTL_ADD, fd, &event) != 0) return errno;
  }
  try {
    s.thread = std::thread([&s] { s.run(); });
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  loop->reset(new (std::nothrow) ReplicaLoop(std::move(shared)));
  if (*loop == nullptr) {
    // The thread runs: stop it as stop() would, then shared closes the node.
    {
      std::lock_guard<std::mutex> lock(s.requests_mutex);
      s.stopping = true;
    }
    signal_fd(s.wake_fd.get());
    s.thread.join();
    return ENOMEM;
  }
  return 0;
}

int ReplicaLoop::event_fd() const { return shared_->event_fd.get(); }

namespace {

int enqueue(ReplicaLoop::Shared* shared, Request::Kind kind, std::string_view entry, uint64_t token,
            uint64_t member = 0, RaftRole role = RaftRole::kVoter) {
  if (shared->owner_stopped) return kRaftShutdown;
  try {
    Request request{kind, std::string(entry), token, member, role};
    std::lock_guard<std::mutex> lock(shared->requests_mutex);
    if (shared->stopping) return kRaftShutdown;
    shared->requests.push_back(std::move(request));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  signal_fd(shared->wake_fd.get());
  return 0;
}

}  // namespace

int ReplicaLoop::submit(std::string_view entry, uint64_t token) {
  return enqueue(shared_.get(), Request::Kind::kSubmit, entry, token);
}

int ReplicaLoop::barrier(uint64_t token) { return enqueue(shared_.get(), Request::Kind::kBarrier, {}, token); }

int ReplicaLoop::add(uint64_t id, std::string_view address, uint64_t token) {
  return enqueue(shared_.get(), Request::Kind::kAdd, address, token, id);
}

int ReplicaLoop::assign(uint64_t id, RaftRole role, uint64_t token) {
  return enqueue(shared_.get(), Request::Kind::kAssign, {}, token, id, role);
}

int ReplicaLoop::remove(uint64_t id, uint64_t token) {
  return enqueue(shared_.get(), Request::Kind::kRemove, {}, token, id);
}

size_t ReplicaLoop::drain(const EventHandler& handle) {
  Shared& s = *shared_;
  // Cleared before the queue is taken: an event pushed after the take
  // signals it again.
  clear_fd(s.event_fd.get());
  std::deque<Item> taken;
  {
    std::lock_guard<std::mutex> lock(s.events_mutex);
    taken.swap(s.events);
  }
  size_t handled = 0;
  for (Item& item : taken) {
    if (item.request == nullptr) {
      handle(item.event);
      ++handled;
      continue;
    }
    // After stop() the consensus thread waits for nothing: the request is gone.
    if (s.owner_stopped) continue;
    StoreRequest& request = *item.request;
    const int status = request.restore ? s.store->restore(request.restored) : s.store->snapshot(request.image);
    {
      std::lock_guard<std::mutex> lock(s.events_mutex);
      request.status = status;
      request.done = true;
    }
    s.answered.notify_all();
  }
  return handled;
}

void ReplicaLoop::stop() {
  Shared& s = *shared_;
  if (s.owner_stopped) return;
  s.owner_stopped = true;
  {
    std::lock_guard<std::mutex> lock(s.requests_mutex);
    s.stopping = true;
  }
  signal_fd(s.wake_fd.get());
  {
    std::lock_guard<std::mutex> lock(s.events_mutex);
    s.closing = true;
  }
  s.answered.notify_all();
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace kestrune::replication
