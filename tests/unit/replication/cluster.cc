/*
 * Runs a group of Raft nodes over loopback from the calling thread, with a state machine that logs
 * what they apply. The constructor prepares directories, addresses and the voter list but opens no
 * node; start() opens one and adds its descriptor to the shared epoll set, and stop() undoes both.
 * Progress is driven by run_until(), which repeats turn(). The machines sit beside the nodes, so
 * their contents outlast a stop().
 */
#include "cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kestrune::replication::testing {

namespace {

void put_u64(std::string* out, uint64_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

bool take_u64(std::string_view* in, uint64_t* v) {
  if (in->size() < sizeof *v) return false;
  std::memcpy(v, in->data(), sizeof *v);
  in->remove_prefix(sizeof *v);
  return true;
}

// A loopback port nobody listens on now.
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind() picks a free one and getsockname() tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

// A repeated or lower index sets a flag that stays set, yet the entry still counts. The result is
// the running count, not the index.
int64_t LogMachine::apply(uint64_t index, std::string_view entry) {
  if (index <= last_index_) index_went_back_ = true;
  last_index_ = index;
  ++applied_;
  if (keep_) entries_.emplace_back(index, std::string(entry));
  return static_cast<int64_t>(applied_);
}

// Appends last index and count, then index, length and bytes per entry: a lone entry "abc" takes
// 16 + 16 + 3 = 35 bytes. The count is stored apart because entries may not be kept.
int LogMachine::snapshot(std::string* image) {
  put_u64(image, last_index_);
  put_u64(image, applied_);
  for (const auto& [index, data] : entries_) {
    put_u64(image, index);
    put_u64(image, data.size());
    image->append(data);
  }
  return 0;
}

// Parses into locals first, so a malformed image gives EINVAL and leaves the machine unchanged.
int LogMachine::restore(std::string_view image) {
  std::vector<std::pair<uint64_t, std::string>> entries;
  uint64_t last = 0;
  uint64_t applied = 0;
  if (!take_u64(&image, &last) || !take_u64(&image, &applied)) return EINVAL;
  while (!image.empty()) {
    uint64_t index = 0;
    uint64_t size = 0;
    if (!take_u64(&image, &index) || !take_u64(&image, &size) || image.size() < size) return EINVAL;
    entries.emplace_back(index, std::string(image.substr(0, size)));
    image.remove_prefix(size);
  }
  entries_ = std::move(entries);
  last_index_ = last;
  applied_ = applied;
  ++restores_;
  return 0;
}

Cluster::Cluster(size_t n, const std::function<void(RaftNodeConfig*)>& tune, bool keep_entries) {
  char pattern[] = "/tmp/kestrune-raft-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  members_.resize(n);
  std::vector<RaftPeer> voters;
  for (size_t i = 0; i < n; ++i) {
    RaftNodeConfig& config = members_[i].config;
    config.id = i + 1;
    config.address = "127.0.0.1:" + std::to_string(free_port());
    config.data_dir = root_ + "/node" + std::to_string(i + 1);
    std::filesystem::create_directory(config.data_dir);
    voters.push_back({config.id, config.address});
  }
  // Needs its own pass: the voter list is complete only after the loop above. tune runs last and
  // can override it.
  for (Member& member : members_) {
    member.machine.keep_entries(keep_entries);
    member.config.initial_voters = voters;
    if (tune) tune(&member.config);
  }
}

Cluster::~Cluster() {
  for (size_t i = 0; i < members_.size(); ++i) stop(i);
  ::close(epoll_fd_);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

int Cluster::start(size_t i, std::string* error) {
  Member& member = members_[i];
  // The node gets a pointer into members_, which must therefore not be resized after construction.
  const int rc = RaftNode::open(member.config, &member.machine, &member.node, error);
  if (rc != 0) return rc;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = i;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, member.node->poll_fd(), &event);
  return 0;
}

void Cluster::stop(size_t i) {
  Member& member = members_[i];
  if (member.node == nullptr) return;
  // Must precede close(), while the descriptor is still open.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, member.node->poll_fd(), nullptr);
  member.node->close();
  member.node.reset();
}

void Cluster::turn() {
  int wait_ms = 10;
  for (const Member& member : members_) {
    if (member.node == nullptr) continue;
    const int timeout = member.node->poll_timeout_ms();
    // A negative timeout sets no bound; timeouts of 25 and 4 give a wait of 4.
    if (timeout >= 0) wait_ms = std::min(wait_ms, timeout);
  }
  epoll_event events[8];
  // The events only end the wait; running nodes are stepped whether ready or not, so timers
  // advance too.
  epoll_wait(epoll_fd_, events, 8, wait_ms);
  for (Member& member : members_) {
    if (member.node == nullptr) continue;
    const auto begun = std::chrono::steady_clock::now();
    member.node->step();
    worst_step_ = std::max(worst_step_, std::chrono::steady_clock::now() - begun);
  }
}

bool Cluster::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A condition that already holds succeeds without a turn, even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    turn();
  }
  return true;
}

// Gives the lowest member index, one less than the id the constructor assigned, should several
// nodes claim leadership.
int Cluster::leader() const {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].node != nullptr && members_[i].node->is_leader()) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kestrune::replication::testing
