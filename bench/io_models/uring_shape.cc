/*
 * Serves many TCP connections from one thread over a single io_uring. Each turn of run submits the
 * requests prepared so far, waits for completions and passes them to on_completion, which routes
 * them by the tag in user_data. A receive adds bytes to the connection's input, take_records calls
 * back for the records in it, and the replies gather in out until send_next moves them into a
 * send. Connections are freed by hand: ops counts the requests that still point at one, and
 * release deletes it once it is closed and that count is zero.
 */
#include "bench/io_models/uring_shape.h"

#include <liburing.h>
#include <netinet/tcp.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/io_models/io_common.h"

namespace kestrune::bench::io_models {
namespace {

constexpr unsigned kEntries = 4096;
constexpr unsigned kBuffers = 1024;  // a power of two, as the ring wants
constexpr unsigned kBufferSize = 4096;
constexpr unsigned kGroup = 1;
constexpr size_t kOwnBufferSize = 16384;

// What a completion is for, in the low bits of its user_data (the rest is
// the connection, whose alignment leaves them free).
enum Kind : uintptr_t { kAccept = 0, kRecv = 1, kSend = 2 };
constexpr uintptr_t kKindMask = 3;

struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  int fd;
  std::string in;
  std::string out;      // replies not yet handed to a send
  std::string sending;  // the bytes of the send in flight, owned until it completes
  // Offset in sending of the first byte the kernel has not yet taken.
  size_t sent = 0;
  int ops = 0;  // requests in flight that name this connection
  bool closed = false;
  std::unique_ptr<char[]> own;  // single-shot recv's buffer
};

class UringServer {
 public:
  ~UringServer();
  int run(uint16_t port, bool sqpoll);

 private:
  io_uring_sqe* next_sqe();
  void arm_accept();
  void arm_recv(Connection* c);
  void send_next(Connection* c);
  void submit_send(Connection* c);
  void on_completion(const io_uring_cqe* cqe);
  void on_accept(int res);
  void on_recv(Connection* c, int res, unsigned flags);
  void on_send(Connection* c, int res);
  void close_connection(Connection* c);
  void release(Connection* c);
  bool setup_buffer_ring();
  void give_back(unsigned id);

  io_uring ring_{};
  bool ring_ready_ = false;
  int listener_ = -1;
  bool multishot_ = false;
  io_uring_buf_ring* buffer_ring_ = nullptr;
  size_t buffer_ring_bytes_ = 0;
  std::unique_ptr<char[]> buffer_memory_;
};

UringServer::~UringServer() {
  // The ring goes first, because the kernel may use the buffer ring's memory for as long as the
  // ring exists.
  if (ring_ready_) io_uring_queue_exit(&ring_);
  if (buffer_ring_ != nullptr) ::munmap(buffer_ring_, buffer_ring_bytes_);
  if (listener_ >= 0) ::close(listener_);
}

// Never returns null: when the submission queue is full it submits what is queued until a slot
// frees up. The caller must therefore fill in the entry before asking for another, as that call
// may submit it.
io_uring_sqe* UringServer::next_sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  while (sqe == nullptr) {
    io_uring_submit(&ring_);
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void UringServer::arm_accept() {
  io_uring_sqe* sqe = next_sqe();
  io_uring_prep_accept(sqe, listener_, nullptr, nullptr, SOCK_CLOEXEC);
  io_uring_sqe_set_data64(sqe, kAccept);
}

void UringServer::arm_recv(Connection* c) {
  io_uring_sqe* sqe = next_sqe();
  if (multishot_) {
    // No buffer or length is given, since the kernel picks a buffer from group kGroup for each
    // completion and reports its id in the flags.
    io_uring_prep_recv_multishot(sqe, c->fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
  } else {
    // Made on the first single-shot recv and reused by later ones, so a connection that stays on
    // multishot never allocates it.
    if (!c->own) c->own = std::make_unique<char[]>(kOwnBufferSize);
    io_uring_prep_recv(sqe, c->fd, c->own.get(), kOwnBufferSize, 0);
  }
  io_uring_sqe_set_data64(sqe, reinterpret_cast<uintptr_t>(c) | kRecv);
  ++c->ops;
}

// One send in flight per connection keeps its replies in order; what is
// appended meanwhile goes out when it completes.
void UringServer::send_next(Connection* c) {
  if (c->closed || !c->sending.empty() || c->out.empty()) return;
  // Swapping hands the replies over without a copy, and new replies then grow out without moving
  // the bytes the kernel is reading.
  c->sending.swap(c->out);
  c->sent = 0;
  submit_send(c);
}

void UringServer::submit_send(Connection* c) {
  io_uring_sqe* sqe = next_sqe();
  // MSG_NOSIGNAL turns a send to a closed peer into an error result instead of a SIGPIPE that
  // would end the process.
  io_uring_prep_send(sqe, c->fd, c->sending.data() + c->sent, c->sending.size() - c->sent, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, reinterpret_cast<uintptr_t>(c) | kSend);
  ++c->ops;
}

void UringServer::on_completion(const io_uring_cqe* cqe) {
  const uint64_t data = io_uring_cqe_get_data64(cqe);
  // A Connection at 0x5000 with a send in flight carries 0x5002: the mask gives back 2 (kSend) and
  // the rest is the pointer. For an accept the pointer is null and stays unused.
  auto* c = reinterpret_cast<Connection*>(static_cast<uintptr_t>(data) & ~kKindMask);
  switch (data & kKindMask) {
    case kAccept: on_accept(cqe->res); break;
    case kRecv: on_recv(c, cqe->res, cqe->flags); break;
    case kSend: on_send(c, cqe->res); break;
    default: break;
  }
}

void UringServer::on_accept(int res) {
  if (res >= 0) {
    const int one = 1;
    ::setsockopt(res, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    arm_recv(new Connection(res));
  }
  // An accept request yields one connection, so a new one is armed after a failure too, or
  // accepting would stop.
  arm_accept();
}

void UringServer::on_recv(Connection* c, int res, unsigned flags) {
  if ((flags & IORING_CQE_F_BUFFER) != 0) {
    const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
    // The bytes are copied out before give_back, after which the kernel may fill the same buffer
    // for another connection.
    if (res > 0) c->in.append(buffer_memory_.get() + size_t{id} * kBufferSize, static_cast<size_t>(res));
    give_back(id);
  } else if (res > 0) {
    c->in.append(c->own.get(), static_cast<size_t>(res));
  }
  const bool still_armed = (flags & IORING_CQE_F_MORE) != 0;
  // A multishot recv counts as one request however many completions it posts; only the last,
  // without IORING_CQE_F_MORE, lowers the count.
  if (!still_armed) --c->ops;
  if (c->closed) {
    // release may delete the connection, so nothing may touch it afterwards.
    release(c);
    return;
  }
  if (res == -EINVAL && multishot_ && !still_armed) {
    // The kernel takes the ring but not multishot recv on it: every
    // connection armed from here on re-arms single-shot recv.
    std::fputs("uring: multishot recv refused; single-shot recv from here on\n", stderr);
    multishot_ = false;
    arm_recv(c);
    return;
  }
  // These results leave the connection usable, so the recv is only armed again if it has ended.
  // ENOBUFS means the buffer group was empty at that moment.
  if (res == -ENOBUFS || res == -EINTR || res == -EAGAIN) {
    if (!still_armed) arm_recv(c);
    return;
  }
  // Zero is the peer's end of stream; other negative results are treated the same way.
  if (res <= 0) {
    close_connection(c);
    return;
  }
  take_records(&c->in, [&](uint32_t xid) {
    busy_work();
    append_reply(&c->out, xid);
  });
  send_next(c);
  if (!still_armed) arm_recv(c);
}

void UringServer::on_send(Connection* c, int res) {
  --c->ops;
  if (c->closed) {
    release(c);
    return;
  }
  if (res <= 0) {
    // The peer is gone: the recv sees the end and closes the connection.
    c->sending.clear();
    ::shutdown(c->fd, SHUT_RDWR);
    return;
  }
  c->sent += static_cast<size_t>(res);
  // A send may take only part of the bytes: if 6000 of 10000 went out, the next one starts at
  // offset 6000 with 4000 left.
  if (c->sent < c->sending.size()) {
    submit_send(c);
    return;
  }
  // An empty sending is what send_next takes as no send in flight, so it must be cleared first.
  c->sending.clear();
  send_next(c);
}

// Called once the recv has ended; a send still in flight holds the socket
// and completes on its own.
void UringServer::close_connection(Connection* c) {
  c->closed = true;
  ::close(c->fd);
  release(c);
}

// Called after each step that may have been the last: the close itself, and any completion that
// arrives for a closed connection.
void UringServer::release(Connection* c) {
  if (c->closed && c->ops == 0) delete c;
}

// Returns false when the mapping or the registration fails, and run then falls back to single-shot
// recv. A mapping already made is left to the destructor.
bool UringServer::setup_buffer_ring() {
  buffer_ring_bytes_ = kBuffers * sizeof(io_uring_buf);
  void* memory = ::mmap(nullptr, buffer_ring_bytes_, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (memory == MAP_FAILED) return false;
  buffer_ring_ = static_cast<io_uring_buf_ring*>(memory);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uintptr_t>(memory);
  registration.ring_entries = kBuffers;
  registration.bgid = kGroup;
  if (io_uring_register_buf_ring(&ring_, &registration, 0) != 0) return false;
  buffer_memory_ = std::make_unique<char[]>(size_t{kBuffers} * kBufferSize);
  io_uring_buf_ring_init(buffer_ring_);
  for (unsigned id = 0; id < kBuffers; ++id) {
    // The last argument is the distance from the ring's tail, so the entries land in consecutive
    // slots. Buffer 3 starts at byte 3 * 4096 = 12288.
    io_uring_buf_ring_add(buffer_ring_, buffer_memory_.get() + size_t{id} * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBuffers), static_cast<int>(id));
  }
  // The kernel sees none of the added buffers until the tail moves, here by all 1024 at once.
  io_uring_buf_ring_advance(buffer_ring_, static_cast<int>(kBuffers));
  return true;
}

void UringServer::give_back(unsigned id) {
  io_uring_buf_ring_add(buffer_ring_, buffer_memory_.get() + size_t{id} * kBufferSize, kBufferSize,
                        static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBuffers), 0);
  io_uring_buf_ring_advance(buffer_ring_, 1);
}

int UringServer::run(uint16_t port, bool sqpoll) {
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE;
  // One multishot recv posts many completions, so the completion queue is made larger than the
  // submission queue: 4096 * 4 = 16384 entries.
  params.cq_entries = kEntries * 4;
  if (sqpoll) {
    params.flags |= IORING_SETUP_SQPOLL;
    params.sq_thread_idle = 1000;  // ms the kernel thread polls before it sleeps
  }
  const int refused = io_uring_queue_init_params(kEntries, &ring_, &params);
  if (refused < 0) {
    std::fprintf(stderr, "uring: io_uring_queue_init refused: %s\n", std::strerror(-refused));
    return 3;
  }
  // Set only after the ring exists, as the destructor must not tear down one that was never made.
  ring_ready_ = true;
  listener_ = listen_on(port, false);
  if (listener_ < 0) return 1;
  multishot_ = setup_buffer_ring();
  if (!multishot_) std::fputs("uring: no provided buffer ring; single-shot recv\n", stderr);
  arm_accept();
  for (;;) {
    // Everything the last turn prepared (its replies, re-armed receives)
    // goes to the kernel in one submission.
    io_uring_cqe* cqe = nullptr;
    // Without a spin time the thread sleeps in the kernel until a completion arrives. With one it
    // submits, polls for up to g_spin_us microseconds, and blocks only if nothing came.
    if (g_spin_us <= 0) {
      io_uring_submit_and_wait(&ring_, 1);
    } else {
      io_uring_submit(&ring_);
      const auto spin_end = Clock::now() + std::chrono::microseconds(g_spin_us);
      while (io_uring_peek_cqe(&ring_, &cqe) != 0 && Clock::now() < spin_end) {
      }
      if (cqe == nullptr) io_uring_wait_cqe(&ring_, &cqe);
    }
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      on_completion(cqe);
      ++seen;
    }
    // The slots go back to the kernel only after the whole batch is handled, since the handlers
    // read the entries in place.
    io_uring_cq_advance(&ring_, seen);
  }
}

}  // namespace

int run_uring(uint16_t port, bool sqpoll) {
  UringServer server;
  return server.run(port, sqpoll);
}

}  // namespace kestrune::bench::io_models
