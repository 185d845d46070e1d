#include "raft_node.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <utility>

#include "frame.h"
#include "nodelay_transport.h"
#include "raft_api.h"
#include "raft_status.h"

namespace kestrune::replication {

struct RaftNode::Engine {
  RaftNodeConfig config;
  RaftStateMachine* machine = nullptr;
  uv_loop_t loop{};
  NodelayTransport transport;
  struct raft_io io{};
  struct raft_fsm fsm{};
  struct raft raft{};
  bool loop_ready = false;
  bool io_ready = false;
  bool raft_ready = false;  // raft_init succeeded: raft_close must end it
  bool raft_closed = false;
  bool closed = false;
  // The image of the snapshot the engine is writing, until it finalizes it.
  std::string snapshot_image;

  ~Engine() { shut_down(); }
  void shut_down();
};

namespace {

using Engine = RaftNode::Engine;

// Requests in flight: the engine's request and the caller's completion,
// freed when the engine answers.
struct ApplyRequest {
  struct raft_apply req{};
  RaftNode::ApplyDone done;
};
struct BarrierRequest {
  struct raft_barrier req{};
  RaftNode::Done done;
};
struct ChangeRequest {
  struct raft_change req{};
  RaftNode::Done done;
};

Engine* engine_of(struct raft_fsm* fsm) { return static_cast<Engine*>(fsm->data); }

// The state machine's result travels through the engine's opaque result
// pointer as a number, so that a result the engine drops (on a follower,
// where no request waits for it) needs no freeing.
int fsm_apply(struct raft_fsm* fsm, const struct raft_buffer* buf, void** result) {
  Engine* engine = engine_of(fsm);
  // The engine advances last_applied after this returns: this entry's
  // index is the next one.
  const uint64_t index = raft_last_applied(&engine->raft) + 1;
  std::string_view entry;
  if (!frame_read(buf->base, buf->len, &entry)) return RAFT_MALFORMED;
  const int64_t answer = engine->machine->apply(index, entry);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the pointer is never dereferenced, only turned back into the number
  *result = reinterpret_cast<void*>(static_cast<intptr_t>(answer));
  return 0;
}

int fsm_snapshot(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n_bufs) {
  Engine* engine = engine_of(fsm);
  std::string image;
  if (engine->machine->snapshot(&image) != 0) return RAFT_IOERR;
  engine->snapshot_image.resize(frame_size(image.size()));
  frame_write(image, engine->snapshot_image.data());
  auto* buffer = static_cast<struct raft_buffer*>(raft_malloc(sizeof(struct raft_buffer)));
  if (buffer == nullptr) return RAFT_NOMEM;
  buffer->base = engine->snapshot_image.data();
  buffer->len = engine->snapshot_image.size();
  *bufs = buffer;
  *n_bufs = 1;
  return 0;
}

// With a finalizer (fsm version 2) the buffers stay the state machine's:
// they are released here, once the engine has written them.
int fsm_snapshot_finalize(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n_bufs) {
  Engine* engine = engine_of(fsm);
  raft_free(*bufs);
  *bufs = nullptr;
  *n_bufs = 0;
  std::string().swap(engine->snapshot_image);
  return 0;
}

// On success the image's memory is the state machine's to free.
int fsm_restore(struct raft_fsm* fsm, struct raft_buffer* buf) {
  Engine* engine = engine_of(fsm);
  std::string_view image;
  if (!frame_read(buf->base, buf->len, &image) || engine->machine->restore(image) != 0) {
    return RAFT_CORRUPT;
  }
  raft_free(buf->base);
  return 0;
}

void applied(struct raft_apply* req, int status, void* result) {
  std::unique_ptr<ApplyRequest> request(static_cast<ApplyRequest*>(req->data));
  const int64_t answer = status == 0 ? static_cast<int64_t>(reinterpret_cast<intptr_t>(result)) : 0;
  request->done(from_raft_status(status), answer);
}

void barrier_passed(struct raft_barrier* req, int status) {
  std::unique_ptr<BarrierRequest> request(static_cast<BarrierRequest*>(req->data));
  request->done(from_raft_status(status));
}

void changed(struct raft_change* req, int status) {
  std::unique_ptr<ChangeRequest> request(static_cast<ChangeRequest*>(req->data));
  request->done(from_raft_status(status));
}

void engine_closed(struct raft* raft) { static_cast<Engine*>(raft->data)->raft_closed = true; }

void close_handle(uv_handle_t* handle, void*) {
  if (uv_is_closing(handle) == 0) uv_close(handle, nullptr);
}

bool valid(const RaftNodeConfig& config) {
  if (config.id == 0 || config.address.empty() || config.data_dir.empty()) return false;
  bool self_listed = config.initial_voters.empty();
  for (const RaftPeer& peer : config.initial_voters) {
    if (peer.id == 0 || peer.address.empty()) return false;
    if (peer.id == config.id) self_listed = true;
  }
  return self_listed && config.election_timeout_ms > 0 && config.heartbeat_timeout_ms > 0 &&
         config.segment_bytes > 0;
}

int bootstrap(struct raft* raft, const std::vector<RaftPeer>& voters) {
  struct raft_configuration configuration;
  raft_configuration_init(&configuration);
  int rc = 0;
  for (const RaftPeer& peer : voters) {
    rc = raft_configuration_add(&configuration, peer.id, peer.address.c_str(), RAFT_VOTER);
    if (rc != 0) break;
  }
  if (rc == 0) rc = raft_bootstrap(raft, &configuration);
  raft_configuration_close(&configuration);
  // A node that already has state answers this: it resumes from it.
  return rc == RAFT_CANTBOOTSTRAP ? 0 : rc;
}

// Whether ip is the host of a member of the configuration the node holds:
// a member added since start-up is let in by its address in the log.
// Members are named by address, so only a numeric host can match.
bool is_member_ip(void* context, const std::string& ip) {
  struct raft* raft = &static_cast<RaftNode::Engine*>(context)->raft;
  // See RaftNode::members().
  if (raft_state(raft) == RAFT_UNAVAILABLE) return false;
  const struct raft_configuration& c = raft->configuration;
  for (unsigned i = 0; i < c.n; ++i) {
    if (c.servers[i].address == nullptr) continue;
    std::string host(c.servers[i].address);
    host = host.substr(0, host.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == ip) return true;
  }
  return false;
}

}  // namespace

void RaftNode::Engine::shut_down() {
  if (closed) return;
  closed = true;
  if (raft_ready) {
    // The engine dereferences a null pointer when it closes with its own
    // log appends still being written (a leader just given entries), so
    // they are let finish first; the heartbeat timer bounds each turn.
    const raft_index written = raft_last_index(&raft);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (raft.last_stored < written && std::chrono::steady_clock::now() < give_up) uv_run(&loop, UV_RUN_ONCE);
    raft_close(&raft, engine_closed);
    while (!raft_closed) uv_run(&loop, UV_RUN_ONCE);
  }
  if (io_ready) raft_uv_close(&io);
  nodelay_transport_release(&transport);
  if (!loop_ready) return;
  uv_run(&loop, UV_RUN_DEFAULT);
  if (uv_loop_close(&loop) != 0) {
    // Handles the engine left open: closing them lets the loop end.
    uv_walk(&loop, close_handle, nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
}

RaftNode::RaftNode(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

RaftNode::~RaftNode() { close(); }

int RaftNode::open(const RaftNodeConfig& config, RaftStateMachine* machine, std::unique_ptr<RaftNode>* node,
                   std::string* error) {
  try {
    return open_node(config, machine, node, error);
  } catch (const std::bad_alloc&) {
    // Copying the configuration or the message; what was made is closed.
    return ENOMEM;
  }
}

int RaftNode::open_node(const RaftNodeConfig& config, RaftStateMachine* machine, std::unique_ptr<RaftNode>* node,
                        std::string* error) {
  if (node == nullptr || machine == nullptr || !valid(config)) return EINVAL;
  // A peer that dies while this node writes to it would otherwise end the
  // whole process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Engine> engine(new (std::nothrow) Engine);
  if (engine == nullptr) return ENOMEM;
  Engine& e = *engine;
  e.config = config;
  e.machine = machine;
  auto fail = [&](int rc, const char* message) {
    if (error != nullptr) *error = message;
    e.shut_down();
    return from_raft_status(rc);
  };

  if (uv_loop_init(&e.loop) != 0) return fail(RAFT_NOMEM, "cannot make the event loop");
  e.loop_ready = true;
  int rc = nodelay_transport_init(&e.transport, &e.loop);
  if (rc != 0) return fail(rc, raft_strerror(rc));
  e.transport.accept_from = e.config.accept_from;
  e.transport.is_member_ip = is_member_ip;
  e.transport.member_context = &e;
  rc = raft_uv_init(&e.io, &e.loop, e.config.data_dir.c_str(), &e.transport.outer);
  if (rc != 0) return fail(rc, e.io.errmsg);
  e.io_ready = true;
  raft_uv_set_segment_size(&e.io, e.config.segment_bytes);
  raft_uv_set_connect_retry_delay(&e.io, e.config.connect_retry_delay_ms);

  e.fsm.version = 2;
  e.fsm.data = &e;
  e.fsm.apply = fsm_apply;
  e.fsm.snapshot = fsm_snapshot;
  e.fsm.snapshot_finalize = fsm_snapshot_finalize;
  e.fsm.restore = fsm_restore;
  rc = raft_init(&e.raft, &e.io, &e.fsm, e.config.id, e.config.address.c_str());
  if (rc != 0) return fail(rc, e.io.errmsg);
  e.raft_ready = true;
  e.raft.data = &e;
  raft_set_election_timeout(&e.raft, e.config.election_timeout_ms);
  raft_set_heartbeat_timeout(&e.raft, e.config.heartbeat_timeout_ms);
  raft_set_pre_vote(&e.raft, e.config.pre_vote);
  raft_set_snapshot_threshold(&e.raft, e.config.snapshot_threshold);
  raft_set_snapshot_trailing(&e.raft, e.config.snapshot_trailing);
  raft_set_install_snapshot_timeout(&e.raft, e.config.install_snapshot_timeout_ms);

  if (!e.config.initial_voters.empty()) {
    rc = bootstrap(&e.raft, e.config.initial_voters);
    if (rc != 0) return fail(rc, raft_errmsg(&e.raft));
  }
  rc = raft_start(&e.raft);
  if (rc != 0) return fail(rc, raft_errmsg(&e.raft));
  node->reset(new (std::nothrow) RaftNode(std::move(engine)));
  // When the allocation fails the constructor never ran and engine, still
  // here, closes the node as it goes.
  return *node == nullptr ? ENOMEM : 0;
}

int RaftNode::poll_fd() const { return uv_backend_fd(&engine_->loop); }

int RaftNode::poll_timeout_ms() const { return uv_backend_timeout(&engine_->loop); }

void RaftNode::step() {
  if (!engine_->closed) uv_run(&engine_->loop, UV_RUN_NOWAIT);
}

int RaftNode::submit(std::string_view entry, ApplyDone done) {
  if (engine_->closed) return kRaftShutdown;
  struct raft_buffer buffer;
  buffer.len = frame_size(entry.size());
  buffer.base = raft_malloc(buffer.len);
  if (buffer.base == nullptr) return ENOMEM;
  frame_write(entry, static_cast<char*>(buffer.base));
  auto* request = new (std::nothrow) ApplyRequest;
  if (request == nullptr) {
    raft_free(buffer.base);
    return ENOMEM;
  }
  request->done = std::move(done);
  request->req.data = request;
  const int rc = raft_apply(&engine_->raft, &request->req, &buffer, 1, applied);
  if (rc != 0) {
    raft_free(buffer.base);
    delete request;
  }
  return from_raft_status(rc);
}

int RaftNode::barrier(Done done) {
  if (engine_->closed) return kRaftShutdown;
  auto* request = new (std::nothrow) BarrierRequest;
  if (request == nullptr) return ENOMEM;
  request->done = std::move(done);
  request->req.data = request;
  const int rc = raft_barrier(&engine_->raft, &request->req, barrier_passed);
  if (rc != 0) delete request;
  return from_raft_status(rc);
}

namespace {

// Runs one membership change through `start`, which calls the engine.
template <typename Start>
int change(Engine* engine, RaftNode::Done done, Start start) {
  if (engine->closed) return kRaftShutdown;
  auto* request = new (std::nothrow) ChangeRequest;
  if (request == nullptr) return ENOMEM;
  request->done = std::move(done);
  request->req.data = request;
  const int rc = start(&request->req);
  if (rc != 0) delete request;
  return from_raft_status(rc);
}

int raft_role(RaftRole role) {
  switch (role) {
    case RaftRole::kVoter:
      return RAFT_VOTER;
    case RaftRole::kStandby:
      return RAFT_STANDBY;
    case RaftRole::kSpare:
      break;
  }
  return RAFT_SPARE;
}

}  // namespace

int RaftNode::add(uint64_t id, const std::string& address, Done done) {
  struct raft* raft = &engine_->raft;
  return change(engine_.get(), std::move(done),
                [&](struct raft_change* req) { return raft_add(raft, req, id, address.c_str(), changed); });
}

int RaftNode::assign(uint64_t id, RaftRole role, Done done) {
  struct raft* raft = &engine_->raft;
  return change(engine_.get(), std::move(done),
                [&](struct raft_change* req) { return raft_assign(raft, req, id, raft_role(role), changed); });
}

int RaftNode::remove(uint64_t id, Done done) {
  struct raft* raft = &engine_->raft;
  return change(engine_.get(), std::move(done),
                [&](struct raft_change* req) { return raft_remove(raft, req, id, changed); });
}

bool RaftNode::is_leader() const { return !engine_->closed && raft_state(&engine_->raft) == RAFT_LEADER; }

bool RaftNode::leader(uint64_t* id, std::string* address) const {
  if (engine_->closed) return false;
  raft_id leader_id = 0;
  const char* leader_address = nullptr;
  raft_leader(&engine_->raft, &leader_id, &leader_address);
  if (leader_id == 0) return false;
  if (id != nullptr) *id = leader_id;
  if (address != nullptr) *address = leader_address != nullptr ? leader_address : "";
  return true;
}

uint64_t RaftNode::current_term() const { return engine_->raft.current_term; }

std::vector<std::pair<uint64_t, uint64_t>> RaftNode::replicated() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (!is_leader()) return out;
  const struct raft& raft = engine_->raft;
  const struct raft_configuration& c = raft.configuration;
  out.reserve(c.n);
  // The engine keeps one progress record per server of its configuration,
  // in the configuration's order.
  for (unsigned i = 0; i < c.n; ++i) {
    const uint64_t id = c.servers[i].id;
    out.emplace_back(id, id == raft.id ? raft_last_index(const_cast<struct raft*>(&raft))
                                       : raft.leader_state.progress[i].match_index);
  }
  return out;
}

uint64_t RaftNode::members_version() const {
  if (engine_->closed || raft_state(&engine_->raft) == RAFT_UNAVAILABLE) return 0;
  const struct raft& raft = engine_->raft;
  // Both indexes only grow while a node runs; a restore replaces both.
  return raft.configuration_index * 1000003u + raft.configuration_uncommitted_index;
}

std::vector<RaftMember> RaftNode::members() const {
  std::vector<RaftMember> out;
  // A node that the set removed, or that failed, has let go of its
  // configuration, though the record still counts its servers.
  if (engine_->closed || raft_state(&engine_->raft) == RAFT_UNAVAILABLE) return out;
  const struct raft_configuration& c = engine_->raft.configuration;
  out.reserve(c.n);
  for (unsigned i = 0; i < c.n; ++i) {
    const struct raft_server& server = c.servers[i];
    const RaftRole role = server.role == RAFT_VOTER ? RaftRole::kVoter
                          : server.role == RAFT_STANDBY ? RaftRole::kStandby
                                                        : RaftRole::kSpare;
    out.push_back(RaftMember{server.id, server.address != nullptr ? server.address : "", role});
  }
  return out;
}

uint64_t RaftNode::last_applied() const { return raft_last_applied(&engine_->raft); }

uint64_t RaftNode::last_index() const { return raft_last_index(&engine_->raft); }

uint64_t RaftNode::id() const { return engine_->config.id; }

namespace {

void count_delayed(uv_handle_t* handle, void* arg) {
  if (handle->type != UV_TCP || uv_is_closing(handle) != 0) return;
  uv_os_fd_t fd;
  if (uv_fileno(handle, &fd) != 0) return;
  int listening = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) return;
  sockaddr_storage peer;
  socklen_t peer_size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return;  // not connected yet
  int nodelay = 0;
  size = sizeof nodelay;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size) == 0 && nodelay == 0) {
    ++*static_cast<size_t*>(arg);
  }
}

}  // namespace

size_t RaftNode::delayed_connections() const {
  size_t count = 0;
  if (!engine_->closed) uv_walk(&engine_->loop, count_delayed, &count);
  return count;
}

std::string RaftNode::last_error() const {
  return engine_->raft_ready && !engine_->closed ? raft_errmsg(&engine_->raft) : "";
}

void RaftNode::close() {
  if (engine_ != nullptr) engine_->shut_down();
}

}  // namespace kestrune::replication
