#include "transport/rpc_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "transport/stalled_connections.h"

namespace kestrune {
namespace {

// Size of the one read area, 65,536 bytes, that handle_events lends to each readable connection in
// turn; sharing it works because only one connection reads at a time.
constexpr size_t kScratchBytes = size_t{64} << 10;
constexpr int kMaxEvents = 256;
// Accepted per turn at most, so a burst of new connections cannot hold
// back the calls of established ones.
constexpr int kAcceptsPerTurn = 64;

// The stop descriptor's entry in epoll is told apart by this tag; each
// listening socket's points at its element of listen_fds_.
char stop_tag;
// The wake-up of the loop by an I/O thread.
char handoff_tag;
// Before it sleeps, a loop with I/O threads polls this long for connections
// handed over: a client's next call usually comes within it.
constexpr int64_t kHandoffSpinNs = 50'000;
// A connection on an I/O thread that has been the only one served for this
// many turns in a row moves to the loop: a lone client with one call in
// flight would otherwise pay two handoffs per call.
constexpr size_t kAloneTurns = 32;

int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

socklen_t address_length(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void set_port(sockaddr_storage* address, uint16_t port) {
  if (address->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
  }
}

uint16_t port_of(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A listening socket at `address`; -1 with errno set on failure.
int open_listener(sockaddr_storage address) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // A restarted server takes its fixed port back at once, while the
  // connections of the last one are still in TIME_WAIT.
  bool ready = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (ready && address.ss_family == AF_INET6) {
    ready = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
  }
  ready = ready && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), address_length(address)) == 0 &&
          ::listen(fd, SOMAXCONN) == 0;
  if (!ready) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The identity of the peer of an accepted Unix socket connection: its user
// as the kernel saw it connect.
PeerIdentity local_peer_identity(int fd) {
  PeerIdentity identity;
  identity.channel = PeerChannel::kLocal;
  identity.host = "local";
  identity.loopback = true;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials) {
    identity.uid = credentials.uid;
    identity.principal = "uid:" + std::to_string(credentials.uid);
  } else {
    // Not known: a principal that no access rule can name.
    identity.principal = "uid:?";
  }
  return identity;
}

// Whether something accepts connections on the Unix socket at `address`.
bool local_socket_answers(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

// Binds fd to `address`, replacing a socket file that nobody answers on.
// 0 or the errno value (EADDRINUSE: a live one; ENOTSOCK: not a socket).
int bind_local(int fd, const sockaddr_un& address) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EADDRINUSE) return errno;
  struct stat st{};
  if (::lstat(address.sun_path, &st) != 0) return EADDRINUSE;
  if (!S_ISSOCK(st.st_mode)) return ENOTSOCK;
  if (local_socket_answers(address)) return EADDRINUSE;
  // Left by a server that is gone: nobody listens behind it.
  if (::unlink(address.sun_path) != 0 && errno != ENOENT) return errno;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

}  // namespace

// Nanoseconds are cut down to whole milliseconds: 12 s and 345,678,901 ns give 12,345. Setting the
// wall clock does not move this one, so deadlines built from it keep their length.
int64_t transport_now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

RpcTransport::RpcTransport(const ServiceProgram& program, const TransportLimits& limits,
                           const TransportHooks& hooks)
    : limits_(limits),
      hooks_(hooks),
      record_budget_(limits.record_budget_bytes, limits.keep_buffer_bytes),
      scratch_(kScratchBytes) {
  programs_.list[0] = program;
  programs_.count = 1;
}

int RpcTransport::add_program(const ServiceProgram& program) {
  // The duplicate test comes first, so a number already served gives EEXIST even when the table is
  // full.
  if (programs_.find(program.program) != nullptr) return EEXIST;
  if (programs_.count == ServicePrograms::kMax) return ENOSPC;
  programs_.list[programs_.count++] = program;
  return 0;
}

RpcTransport::~RpcTransport() {
  // The I/O threads stop first: then every connection is this thread's.
  io_threads_.clear();
  if (hooks_.connections_closed != nullptr && open_connections_ != 0) hooks_.connections_closed(open_connections_);
  connections_.clear();
  for (const int fd : listen_fds_) ::close(fd);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  // The socket file goes with the server, unless a later one has put its
  // own at the path.
  struct stat st{};
  if (!local_path_.empty() && ::lstat(local_path_.c_str(), &st) == 0 && st.st_dev == local_device_ &&
      st.st_ino == local_inode_) {
    (void)::unlink(local_path_.c_str());
  }
}

int RpcTransport::ensure_epoll() {
  if (epoll_fd_ >= 0) return 0;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  return epoll_fd_ < 0 ? errno : 0;
}

int RpcTransport::add_listener(int fd) {
  try {
    listen_fds_.push_back(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return ENOMEM;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &listen_fds_.back();
  // While accepting is paused, resume_accepting adds it with the others.
  if (accepting_ && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return errno;
  return 0;
}

int RpcTransport::use_io_threads(size_t count) {
  if (!io_threads_.empty() || port_ != 0 || !listen_fds_.empty()) return EINVAL;
  if (count == 0) return 0;
  if (const int status = ensure_epoll(); status != 0) return status;
  try {
    io_wake_ = std::make_unique<HandoffWake>();
    if (io_wake_->fd() < 0) return io_wake_->error();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &handoff_tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, io_wake_->fd(), &event) != 0) return errno;
    io_load_.assign(count, 0);
    to_io_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      io_threads_.push_back(std::make_unique<IoThread>(limits_, &from_io_, io_wake_.get()));
      if (const int status = io_threads_.back()->start(); status != 0) {
        io_threads_.clear();
        return status;
      }
    }
  } catch (const std::bad_alloc&) {
    io_threads_.clear();
    return ENOMEM;
  }
  return 0;
}

int RpcTransport::listen_local(const std::string& path) {
  if (path.empty() || local_fd_ >= 0) return EINVAL;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (const int status = ensure_epoll(); status != 0) return status;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int status = bind_local(fd, address);
  struct stat st{};
  // Every local user may connect and is then known by uid: what each may
  // do is for the access rules to say, not the file's mode.
  if (status == 0 && (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &st) != 0 ||
                      ::listen(fd, SOMAXCONN) != 0)) {
    status = errno;
    (void)::unlink(path.c_str());
  }
  if (status != 0) {
    ::close(fd);
    return status;
  }
  local_path_ = path;
  local_device_ = st.st_dev;
  local_inode_ = st.st_ino;
  local_fd_ = fd;
  return add_listener(fd);
}

int RpcTransport::listen(uint16_t port) {
  sockaddr_storage any{};
  any.ss_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&any)->sin_addr.s_addr = htonl(INADDR_ANY);
  return listen(std::vector<sockaddr_storage>{any}, port);
}

int RpcTransport::listen(const std::vector<sockaddr_storage>& addresses, uint16_t port, size_t* failed) {
  if (addresses.empty()) return EINVAL;
  if (const int status = ensure_epoll(); status != 0) return status;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (failed != nullptr) *failed = i;
    sockaddr_storage address = addresses[i];
    set_port(&address, port);
    const int fd = open_listener(address);
    if (fd < 0) return errno;
    if (port == 0) {
      // The first socket's port, picked by the system, is every other's.
      socklen_t length = sizeof address;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
      }
      port = port_of(address);
    }
    if (const int status = add_listener(fd); status != 0) return status;
  }
  port_ = port;
  return 0;
}

int RpcTransport::listener_of(const void* tag) const {
  for (const int& fd : listen_fds_) {
    if (tag == &fd) return fd;
  }
  return -1;
}

void RpcTransport::pause_accepting(int64_t now) {
  // Out of descriptors: the pending connection stays in the backlog. Waiting
  // on the listener would wake at once again, so it leaves the epoll set
  // until a connection closes or the pause ends.
  if (accepting_) {
    for (const int fd : listen_fds_) (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  }
  accepting_ = false;
  accept_resume_at_ = now + limits_.accept_pause_ms;
}

void RpcTransport::resume_accepting() {
  if (accepting_) return;
  bool added = true;
  for (int& fd : listen_fds_) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &fd;
    // One still in the set (a failed earlier attempt) answers EEXIST.
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) added = false;
  }
  if (added) {
    accepting_ = true;
    accept_resume_at_ = -1;
  }
}

void RpcTransport::accept_connections(int listen_fd) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pause_accepting(transport_now_ms());
      }
      return;
    }
    const bool local = listen_fd == local_fd_;
    if (!local) {
      // A turn's replies go out in one write per connection; without this,
      // the replies of the next turn would wait for the client's delayed
      // acknowledgement of the last.
      const int on = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    PeerIdentity identity = local ? local_peer_identity(fd) : tcp_peer_identity(peer, peer_length);
    auto connection = std::make_unique<Connection>(fd, peer, peer_length, std::move(identity), limits_, programs_,
                                                   &record_budget_, hooks_, &admission_);
    if (!io_threads_.empty()) {
      accept_on_thread(std::move(connection));
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = connection.get();
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) continue;  // the connection closes its fd
    connection->armed_events = EPOLLIN;
    connection->offer_tls(tls_context_, tls_required_, &refusal_lines_);
    if (static_cast<size_t>(fd) >= connections_.size()) connections_.resize(static_cast<size_t>(fd) + 1);
    connections_[static_cast<size_t>(fd)] = std::move(connection);
    ++open_connections_;
    memory_return_.opened(open_connections_);
    if (hooks_.connection_opened != nullptr) hooks_.connection_opened();
  }
}

void RpcTransport::accept_on_thread(std::unique_ptr<Connection> connection) {
  // To the thread with the fewest connections, so that idle ones cannot
  // crowd the busy ones onto one thread.
  const size_t thread =
      static_cast<size_t>(std::min_element(io_load_.begin(), io_load_.end()) - io_load_.begin());
  ++io_load_[thread];
  connection->on_io_thread = true;
  connection->io_thread = thread;
  connection->defer_notices();
  connection->offer_tls(tls_context_, tls_required_, &refusal_lines_);
  const auto fd = static_cast<size_t>(connection->fd());
  if (fd >= connections_.size()) connections_.resize(fd + 1);
  to_io_[thread].add(connection.get(), Connection::Handoff::kAdopt);
  connections_[fd] = std::move(connection);
  ++open_connections_;
  memory_return_.opened(open_connections_);
  if (hooks_.connection_opened != nullptr) hooks_.connection_opened();
}

void RpcTransport::take_handoffs() {
  Connection* next = nullptr;
  for (Connection* connection = from_io_.take_all(); connection != nullptr; connection = next) {
    next = connection->next_handoff;
    connection->deliver_notices();
    if (connection == direct_) direct_ = nullptr;  // closed, or more calls came before its release
    if (connection->handoff == Connection::Handoff::kClosed) {
      --io_load_[connection->io_thread];
      connection->closed = true;
      closed_.push_back(connection);
      continue;
    }
    if (connection->handoff == Connection::Handoff::kReleased) {
      take_direct(connection);
      continue;
    }
    if (!connection->in_ready_queue) {
      connection->in_ready_queue = true;
      ready_.push_back(connection);
    }
  }
}

void RpcTransport::give_back(Connection* connection) {
  if (connection->in_ready_queue) {
    ready_.erase(std::find(ready_.begin(), ready_.end(), connection));
    connection->in_ready_queue = false;
  }
  if (connection == alone_ && alone_turns_ >= kAloneTurns && direct_ != connection && !connection->should_close() &&
      hand_direct_to_thread()) {
    // Reserved now: no other takes its place while the release is on its way.
    direct_ = connection;
    to_io_[connection->io_thread].add(connection, Connection::Handoff::kRelease);
    return;
  }
  to_io_[connection->io_thread].add(connection, Connection::Handoff::kReturn);
}

void RpcTransport::take_direct(Connection* connection) {
  --io_load_[connection->io_thread];
  connection->on_io_thread = false;
  connection->defer_notices(false);
  epoll_event event{};
  event.events = connection->wanted_events();
  event.data.ptr = connection;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection->fd(), &event) != 0) {
    connection->fail(nullptr);
    close_connection(connection);
    return;
  }
  connection->armed_events = event.events;
  direct_ = connection;
  refresh(connection);
}

bool RpcTransport::hand_direct_to_thread() {
  Connection* connection = direct_;
  if (connection == nullptr) return true;
  if (connection->on_io_thread) return false;  // a release on its way
  if (connection->closed || connection->in_ready_queue || connection->replies_pending || connection->rearm_pending ||
      connection->holds_replies()) {
    return false;
  }
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
  if (connection->assembly_deadline >= 0) assembling_.erase({connection->assembly_deadline, connection});
  connection->assembly_deadline = -1;
  if (connection->handshake_deadline >= 0) handshaking_.erase({connection->handshake_deadline, connection});
  connection->handshake_deadline = -1;
  const size_t thread =
      static_cast<size_t>(std::min_element(io_load_.begin(), io_load_.end()) - io_load_.begin());
  ++io_load_[thread];
  connection->on_io_thread = true;
  connection->io_thread = thread;
  connection->io_lent = false;
  connection->io_closed = false;
  connection->io_missed_events = 0;
  connection->defer_notices(true);
  to_io_[thread].add(connection, Connection::Handoff::kAdopt);
  direct_ = nullptr;
  return true;
}

void RpcTransport::note_turn_served() {
  if (served_connections_ == 1) {
    alone_turns_ = served_last_ == alone_ ? alone_turns_ + 1 : 1;
    alone_ = served_last_;
  } else if (served_connections_ > 1) {
    alone_ = nullptr;
    alone_turns_ = 0;
  }
}

int RpcTransport::wait_for_handoffs(epoll_event* events, int64_t wait_us) {
  if (!from_io_.empty() || wait_us == 0) return epoll_wait(epoll_fd_, events, kMaxEvents, 0);
  const int64_t spin_ns = wait_us < 0 ? kHandoffSpinNs : std::min(kHandoffSpinNs, wait_us * 1000);
  const int64_t start = now_ns();
  while (now_ns() - start < spin_ns) {
    // The socket of the connection served here, and the listeners, are
    // polled too.
    if (!from_io_.empty()) return epoll_wait(epoll_fd_, events, kMaxEvents, 0);
    if (const int count = epoll_wait(epoll_fd_, events, kMaxEvents, 0); count != 0) return count;
  }
  if (wait_us > 0) wait_us = std::max<int64_t>(0, wait_us - spin_ns / 1000);
  io_wake_->sleeping();
  int count = 0;
  if (!from_io_.empty()) {
    count = epoll_wait(epoll_fd_, events, kMaxEvents, 0);
  } else if (wait_us < 0) {
    count = epoll_wait(epoll_fd_, events, kMaxEvents, -1);
  } else {
    const timespec timeout{static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
    count = epoll_pwait2(epoll_fd_, events, kMaxEvents, &timeout, nullptr);
  }
  const int error = errno;
  io_wake_->awake();
  errno = error;
  return count;
}

void RpcTransport::refresh(Connection* connection) {
  if (connection->should_close()) {
    close_connection(connection);
    return;
  }
  // The events it waits for are set at the end of the turn: a call read
  // and answered within one turn leaves them as they were, and costs no
  // epoll_ctl at all.
  if (!connection->rearm_pending) {
    connection->rearm_pending = true;
    rearm_.push_back(connection);
  }
  if (connection->may_serve() && !connection->in_ready_queue) {
    connection->in_ready_queue = true;
    ready_.push_back(connection);
  }
  track_deadlines(connection, &assembling_, &handshaking_, limits_, transport_now_ms());
}

// Has to run before free_closed, because rearm_ may hold closed connections whose flag is still
// read here.
void RpcTransport::rearm_all() {
  for (Connection* connection : rearm_) {
    connection->rearm_pending = false;
    if (connection->closed) continue;
    const uint32_t wanted = connection->wanted_events();
    if (wanted == connection->armed_events) continue;
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = connection;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, connection->fd(), &event) != 0) {
      connection->fail(nullptr);
      close_connection(connection);
      continue;
    }
    connection->armed_events = wanted;
  }
  rearm_.clear();
}

void RpcTransport::close_connection(Connection* connection) {
  if (connection->closed) return;
  connection->fail(nullptr);
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
  if (connection->in_ready_queue) {
    ready_.erase(std::find(ready_.begin(), ready_.end(), connection));
    connection->in_ready_queue = false;
  }
  if (connection->assembly_deadline >= 0) assembling_.erase({connection->assembly_deadline, connection});
  connection->assembly_deadline = -1;
  if (connection->handshake_deadline >= 0) handshaking_.erase({connection->handshake_deadline, connection});
  connection->handshake_deadline = -1;
  std::erase(holding_, connection);
  if (connection == direct_) direct_ = nullptr;
  connection->closed = true;
  closed_.push_back(connection);
}

void RpcTransport::free_closed() {
  if (closed_.empty()) return;
  for (Connection* connection : closed_) {
    if (connection == alone_) {
      alone_ = nullptr;
      alone_turns_ = 0;
    }
    connections_[static_cast<size_t>(connection->fd())].reset();
  }
  open_connections_ -= closed_.size();
  if (hooks_.connections_closed != nullptr) hooks_.connections_closed(closed_.size());
  closed_.clear();
  (void)memory_return_.closed(open_connections_);
  resume_accepting();
}

void RpcTransport::close_stalled(int64_t now) {
  close_past_deadline(assembling_, handshaking_, limits_, now, [this](Connection* c) { close_connection(c); });
}

int RpcTransport::wait_time(int max_wait_ms, int64_t now) const {
  if (!ready_.empty()) return 0;
  int64_t wait = max_wait_ms < 0 ? INT64_MAX : max_wait_ms;
  if (!assembling_.empty()) wait = std::min(wait, std::max<int64_t>(0, assembling_.begin()->first - now));
  if (!handshaking_.empty()) wait = std::min(wait, std::max<int64_t>(0, handshaking_.begin()->first - now));
  if (!accepting_) wait = std::min(wait, std::max<int64_t>(0, accept_resume_at_ - now));
  if (hooks_.wake_in_ms != nullptr) {
    const int64_t wake = hooks_.wake_in_ms();
    if (wake >= 0) wait = std::min(wait, wake);
  }
  return wait == INT64_MAX ? -1 : static_cast<int>(std::min<int64_t>(wait, 1 << 30));
}

int RpcTransport::run_once(int max_wait_ms) {
  epoll_event events[kMaxEvents];
  const int wait_ms = wait_time(max_wait_ms, transport_now_ms());
  const int count = io_threads_.empty() ? epoll_wait(epoll_fd_, events, kMaxEvents, wait_ms)
                                        : wait_for_handoffs(events, wait_ms < 0 ? -1 : int64_t{wait_ms} * 1000);
  if (count < 0 && errno != EINTR) return errno;
  handle_events(events, count);
  ++turn_;
  served_connections_ = 0;
  if (!io_threads_.empty()) take_handoffs();
  serve_ready();
  gather();
  if (!io_threads_.empty()) note_turn_served();
  send_replies();
  rearm_all();
  const int64_t now = transport_now_ms();
  close_stalled(now);
  free_closed();
  if (!accepting_ && now >= accept_resume_at_) resume_accepting();
  return 0;
}

void RpcTransport::handle_events(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    if (const int listen_fd = listener_of(events[i].data.ptr); listen_fd >= 0) {
      accept_connections(listen_fd);
      continue;
    }
    if (events[i].data.ptr == &stop_tag) {
      stop_seen_ = true;
      continue;
    }
    if (events[i].data.ptr == &handoff_tag) {
      io_wake_->drain();
      continue;
    }
    if (const Watch* watch = watch_of(events[i].data.ptr)) {
      watch->ready(watch->context);
      continue;
    }
    auto* connection = static_cast<Connection*>(events[i].data.ptr);
    if (connection->closed) continue;  // earlier in this turn
    const uint32_t what = events[i].events;
    if (what & EPOLLOUT) connection->on_writable();
    if (what & EPOLLIN) {
      connection->on_readable(scratch_.data(), scratch_.size());
    } else if (what & (EPOLLERR | EPOLLHUP)) {
      connection->fail(nullptr);
    }
    refresh(connection);
  }
}

void RpcTransport::gather() {
  if (hooks_.gather_us == nullptr) return;
  epoll_event events[kMaxEvents];
  for (int64_t wait_us = hooks_.gather_us(); wait_us > 0 && !stop_seen_; wait_us = hooks_.gather_us()) {
    if (ready_.empty() && !io_threads_.empty()) {
      const int count = wait_for_handoffs(events, wait_us);
      if (count < 0 && errno != EINTR) return;
      handle_events(events, count);
      take_handoffs();
    } else if (ready_.empty()) {
      const timespec timeout{static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
      const int count = epoll_pwait2(epoll_fd_, events, kMaxEvents, &timeout, nullptr);
      if (count < 0 && errno != EINTR) return;
      handle_events(events, count);
    }
    serve_ready();
  }
}

void RpcTransport::serve_ready() {
  // The connections in the order they became ready, each for at most
  // calls_per_turn of its calls, in order; a connection with more queues up
  // again behind the others. Its replies wait for the end of the turn.
  for (size_t turn = ready_.size(); turn > 0 && !ready_.empty(); --turn) {
    Connection* connection = ready_.front();
    ready_.pop_front();
    connection->in_ready_queue = false;
    if (connection->served_in_turn != turn_) {
      connection->served_in_turn = turn_;
      ++served_connections_;
      served_last_ = connection;
    }
    const size_t most = std::max<size_t>(limits_.calls_per_turn, 1);
    for (size_t n = 0; n < most && !connection->should_close() && connection->may_serve(); ++n) {
      connection->serve_record();
    }
    if (connection->on_io_thread) {
      // Back to its thread at the end of the turn, with or without replies.
      if (!connection->replies_pending) {
        connection->replies_pending = true;
        replied_.push_back(connection);
      }
      continue;
    }
    if (connection->unsent() != 0 && !connection->replies_pending) {
      // Not refreshed yet: a connection that failed while serving is closed
      // only after the replies it answered before have been sent.
      connection->replies_pending = true;
      replied_.push_back(connection);
    } else if (!connection->replies_pending) {
      refresh(connection);
    }
  }
}

void RpcTransport::send_replies() {
  if (hooks_.end_of_turn != nullptr) hooks_.end_of_turn();
  // Replies held in an earlier turn are asked about again in every turn,
  // whether or not their connection served a call in this one.
  for (Connection* connection : holding_) {
    if (connection->replies_pending) continue;
    connection->replies_pending = true;
    replied_.push_back(connection);
  }
  holding_.clear();
  for (Connection* connection : replied_) {
    connection->settle_held(hooks_.ticket_settled);
    connection->replies_pending = false;
    if (connection->on_io_thread) {
      connection->deliver_notices();
      if (!connection->should_close() && connection->holds_replies()) {
        // It stays here until its ticket settles; the replies in front of
        // the held one need not wait for that, and this thread owns the
        // socket meanwhile.
        connection->send_replies();
        if (!connection->should_close()) {
          holding_.push_back(connection);
          if (connection->may_serve() && !connection->in_ready_queue) {
            connection->in_ready_queue = true;
            ready_.push_back(connection);
          }
          continue;
        }
      }
      give_back(connection);
      continue;
    }
    if (connection->closed) continue;
    connection->send_replies();
    refresh(connection);
    if (!connection->closed && connection->holds_replies()) holding_.push_back(connection);
  }
  replied_.clear();
  for (size_t i = 0; i < to_io_.size(); ++i) {
    if (to_io_[i].empty()) continue;
    to_io_[i].put_in(io_threads_[i]->inbox());
    io_threads_[i]->poke();
  }
}

size_t RpcTransport::buffered_bytes() const {
  size_t total = 0;
  for (const auto& connection : connections_) {
    if (connection && !connection->closed) total += connection->buffered_capacity();
  }
  return total;
}

int RpcTransport::stop_when_readable(int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &stop_tag;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

int RpcTransport::watch_readable(int fd, void (*ready)(void* context), void* context) {
  std::unique_ptr<Watch> watch(new (std::nothrow) Watch{ready, context});
  if (watch == nullptr) return ENOMEM;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = watch.get();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return errno;
  try {
    watches_.push_back(std::move(watch));
  } catch (const std::bad_alloc&) {
    (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    return ENOMEM;
  }
  return 0;
}

const RpcTransport::Watch* RpcTransport::watch_of(const void* tag) const {
  for (const auto& watch : watches_) {
    if (watch.get() == tag) return watch.get();
  }
  return nullptr;
}

int RpcTransport::serve() {
  // Tested only between turns, so the turn that sees the stop still sends its replies.
  while (!stop_seen_) {
    const int status = run_once(-1);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace kestrune
