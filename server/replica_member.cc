#include "server/replica_member.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kestrune/internal/replica.h>
#include <kestrune/store.h>

#include "platform/home_lookup.h"
#include "platform/library.h"
#include "platform/settings.h"
#include "procs/serving_gate.h"
#include "replication/raft_adapter/raft_node.h"
#include "replication/replica_loop/replica_loop.h"
#include "rpc_records.h"
#include "server/replica_entries.h"
#include "server/replica_snapshots.h"
#include "server/replica_status.h"
#include "server/shutdown.h"
#include "server/turn_commits.h"

namespace kestrune {
namespace {

using replication::ReplicaEvent;
using replication::ReplicaLoop;

// Tickets of a turn's read barrier, apart from the store's commit tickets.
constexpr uint64_t kReadTicketBit = uint64_t{1} << 63;
// An outcome not known yet.
constexpr int kPending = 1;
// Turns for which a known outcome is still answered after it settled: the
// transport asks for every reply of a ticket in the turn it settles.
constexpr uint64_t kOutcomeTurns = 64;

// What one proposal stands for: a home's commits up to a ticket, or a
// turn's read barrier.
struct Proposal {
  size_t home = 0;
  uint64_t up_to = 0;            // the home's last captured commit in it (commits)
  std::vector<uint64_t> tickets;  // the commits', or the read barrier's one
};

struct Member {
  std::optional<ReplicationConfig> config;
  std::unique_ptr<ReplicaLoop> loop;
  std::vector<SnapshotHome> homes;  // sorted by name: a home's number is its place here
  HomeSnapshots snapshots{&homes};
  bool leader = false;   // the engine says it leads
  bool serving = false;  // and its term's barrier has been applied
  uint64_t term = 0;
  uint64_t leader_id = 0;
  std::string leader_address;
  uint64_t applied_index = 0;
  std::vector<Environment*> apply_envs;  // scratch of apply_committed
  uint64_t next_token = 1;
  uint64_t ready_token = 0;  // the barrier that starts serving, while in flight
  std::unordered_map<uint64_t, Proposal> proposals;  // by token
  std::unordered_map<uint64_t, int> outcomes;         // by ticket: kPending, 0 or the failure
  std::deque<std::pair<uint64_t, uint64_t>> known;    // (turn, ticket) as outcomes became known
  std::vector<replication::RaftMember> members;  // the configuration, as the engine last told
  // The membership change under way: its token (0: none), its member, and
  // whether it is the add that an assign to voter follows.
  uint64_t change_token = 0;
  uint64_t change_member = 0;
  bool change_then_vote = false;
  std::string change;
  std::string last_change;
  uint64_t turn = 1;
  uint64_t next_read_ticket = kReadTicketBit | 1;
  uint64_t turn_read_ticket = 0;  // this turn's, once a reply waits for it
};

Member& member() {
  static Member m;
  return m;
}

const char* server_name() { return prog_name != nullptr ? prog_name : "kestrune_db_svc"; }

// Ends the process at once: from inside the engine's events too, where
// the exit handlers (which stop the engine) must not run.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", server_name(), why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void note_outcome(uint64_t ticket, int status) {
  Member& m = member();
  auto it = m.outcomes.find(ticket);
  if (it == m.outcomes.end() || it->second != kPending) return;
  it->second = status;
  m.known.emplace_back(m.turn, ticket);
}

// The status a commit whose proposal ended with `status` answers.
int commit_failure(int status) {
  return status == replication::kRaftNotLeader ? ERR_NOT_LEADER : ERR_OUTCOME_UNKNOWN;
}

// A proposal has ended: its tickets learn their outcome, and the commits'
// conflict keys are let go (their writes, when committed, are applied by
// now).
void end_proposal(uint64_t token, int status) {
  Member& m = member();
  auto it = m.proposals.find(token);
  if (it == m.proposals.end()) return;
  Proposal& p = it->second;
  const bool barrier = p.up_to == 0;
  for (uint64_t ticket : p.tickets) {
    note_outcome(ticket, status == 0 ? 0 : barrier ? ERR_NOT_LEADER : commit_failure(status));
  }
  if (!barrier) (void)kdb_replica_settle(m.homes[p.home].env, p.up_to, status == 0);
  m.proposals.erase(it);
}

// Proposes bytes (or a barrier, for empty bytes) for p; a refusal ends it
// at once.
void propose(std::string_view bytes, Proposal&& p) {
  Member& m = member();
  const uint64_t token = m.next_token++;
  const size_t home = p.home;
  const uint64_t up_to = p.up_to;
  const std::vector<uint64_t> tickets = p.tickets;
  try {
    m.proposals.emplace(token, std::move(p));
  } catch (const std::bad_alloc&) {
    // Without its record the outcome could not reach the replies: they
    // fail as never proposed.
    for (uint64_t ticket : tickets) note_outcome(ticket, ERR_NOT_LEADER);
    if (up_to != 0) (void)kdb_replica_settle(m.homes[home].env, up_to, false);
    return;
  }
  const int status = bytes.empty() ? m.loop->barrier(token) : m.loop->submit(bytes, token);
  if (status != 0) end_proposal(token, replication::kRaftNotLeader);
}

// The end of a turn (the turn's commit store): each home's captured
// commits go to the log as one entry, and the turn's reads wait for one
// barrier after them.
int propose_turn() {
  Member& m = member();
  for (size_t h = 0; h < m.homes.size(); ++h) {
    std::vector<KdbCapturedCommit> captured;
    if (kdb_replica_take_captured(m.homes[h].env, &captured) != 0 || captured.empty()) continue;
    Proposal p;
    p.home = h;
    p.up_to = captured.back().id;
    std::vector<ReplicaCommit> commits;
    std::string bytes;
    int rc = 0;
    try {
      commits.reserve(captured.size());
      for (KdbCapturedCommit& c : captured) {
        p.tickets.push_back(c.id);
        m.outcomes.emplace(c.id, kPending);
        commits.push_back(ReplicaCommit{m.term, 0, c.durable, std::move(c.writes)});
      }
      rc = encode_replica_entry(static_cast<uint32_t>(h), commits, &bytes);
    } catch (const std::bad_alloc&) {
      rc = ENOMEM;
    }
    if (rc != 0) {
      for (uint64_t ticket : p.tickets) note_outcome(ticket, ERR_NOT_LEADER);
      for (const KdbCapturedCommit& c : captured) {
        if (m.outcomes.count(c.id) == 0) m.outcomes.emplace(c.id, ERR_NOT_LEADER);
      }
      (void)kdb_replica_settle(m.homes[h].env, p.up_to, false);
      continue;
    }
    propose(bytes, std::move(p));
  }
  if (m.turn_read_ticket != 0) {
    Proposal p;
    p.tickets.push_back(m.turn_read_ticket);
    m.turn_read_ticket = 0;
    propose({}, std::move(p));
  }
  ++m.turn;
  while (!m.known.empty() && m.known.front().first + kOutcomeTurns < m.turn) {
    m.outcomes.erase(m.known.front().second);
    m.known.pop_front();
  }
  return 0;
}

int ticket_status(uint64_t ticket) {
  const Member& m = member();
  auto it = m.outcomes.find(ticket);
  return it == m.outcomes.end() || it->second == kPending ? 0 : it->second;
}

bool ticket_known(uint64_t ticket) {
  const Member& m = member();
  auto it = m.outcomes.find(ticket);
  return it == m.outcomes.end() || it->second != kPending;
}

uint64_t turn_read_ticket() {
  Member& m = member();
  if (!m.serving) return 0;
  if (m.turn_read_ticket == 0) {
    try {
      m.outcomes.emplace(m.next_read_ticket, kPending);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    m.turn_read_ticket = m.next_read_ticket++;
  }
  return m.turn_read_ticket;
}

CommitStore member_commit_store() {
  CommitStore store{};
  store.set_groups = [](bool on) { kdb_replica_capture(on); };
  store.end_groups = propose_turn;
  store.group_status = ticket_status;
  // Nothing is flushed by the turn: a turn never waits to gather commits.
  store.group_durable = [] { return false; };
  return store;
}

bool serving() { return member().serving; }

void apply_committed(uint64_t index, std::string_view bytes) {
  Member& m = member();
  uint32_t home = 0;
  std::vector<Environment*>& envs = m.apply_envs;
  envs.clear();
  for (const SnapshotHome& h : m.homes) envs.push_back(h.env);
  const int rc = apply_replica_entry_to(envs.data(), envs.size(), index, bytes, &home);
  if (rc != 0) {
    // Skipping an entry would leave this member apart from the others for
    // good: it stops, and replays the entry from its log once restarted.
    fail("cannot apply entry " + std::to_string(index) + " of the replica set's log to home number " +
         std::to_string(home) + ": " + db_strerror(rc) + "; this member stops and applies it again when restarted");
  }
  m.applied_index = index;
}

void leadership_changed(const ReplicaEvent& e) {
  Member& m = member();
  const bool was_leader = m.leader;
  m.term = e.term;
  m.leader = e.is_leader;
  m.leader_id = e.leader_id;
  m.leader_address = e.leader_address;
  m.members = e.members;
  if (was_leader && !m.leader) {
    const bool was_serving = m.serving;
    m.serving = false;
    m.ready_token = 0;
    // A change under way goes on in the engine, or not: its answer still
    // comes, and the next leader's configuration tells.
    // Its handles end with its leadership: their transactions could only
    // fail, and their reads grow stale.
    if (was_serving) close_every_environment();
  }
  if (!was_leader && m.leader) {
    m.ready_token = m.next_token++;
    if (m.loop->barrier(m.ready_token) != 0) m.ready_token = 0;
  }
  if (__dbsrv_verbose) {
    if (m.leader) {
      std::printf("%s:  Member %llu leads the replica set (term %llu)\n", server_name(),
                  static_cast<unsigned long long>(m.config->id), static_cast<unsigned long long>(m.term));
    } else if (m.leader_id != 0) {
      std::printf("%s:  Member %llu follows member %llu at %s (term %llu)\n", server_name(),
                  static_cast<unsigned long long>(m.config->id), static_cast<unsigned long long>(m.leader_id),
                  m.leader_address.c_str(), static_cast<unsigned long long>(m.term));
    }
    std::fflush(stdout);
  }
}

void change_done(uint64_t token, int status) {
  Member& m = member();
  if (token == 0 || token != m.change_token) return;
  m.change_token = 0;
  if (status == 0 && m.change_then_vote) {
    // A spare now, receiving the log: the engine makes it a voter once it
    // has caught up.
    m.change_then_vote = false;
    m.change = "making member " + std::to_string(m.change_member) + " a voter";
    m.change_token = m.next_token++;
    status = m.loop->assign(m.change_member, replication::RaftRole::kVoter, m.change_token);
    if (status == 0) return;
    m.change_token = 0;
  }
  m.last_change = status == 0 ? m.change + ": done" : m.change + ": " + replication::raft_status_text(status);
  m.change.clear();
  if (__dbsrv_verbose) {
    std::printf("%s:  %s\n", server_name(), m.last_change.c_str());
    std::fflush(stdout);
  }
}

void handle_event(const ReplicaEvent& e) {
  Member& m = member();
  switch (e.kind) {
    case ReplicaEvent::Kind::kCommitted:
      apply_committed(e.index, e.bytes);
      break;
    case ReplicaEvent::Kind::kSubmitDone:
      end_proposal(e.token, e.status);
      break;
    case ReplicaEvent::Kind::kBarrierDone:
      if (e.token != 0 && e.token == m.ready_token) {
        m.ready_token = 0;
        // Everything committed before this term is applied: the member may
        // answer from its homes.
        if (e.status == 0 && m.leader) m.serving = true;
      } else {
        end_proposal(e.token, e.status);
      }
      break;
    case ReplicaEvent::Kind::kLeadership:
      leadership_changed(e);
      break;
    case ReplicaEvent::Kind::kChangeDone:
      change_done(e.token, e.status);
      break;
  }
}

void drain_events(void*) { (void)member().loop->drain(handle_event); }

// What replica_status answers: the member's state in the administration
// program's terms. A member that leads is "leader" to clients only once it
// serves.
ReplicaStatusView status_view() {
  const ReplicaMemberState state = replica_member_state();
  ReplicaStatusView view;
  view.replicated = true;
  view.member_id = state.id;
  view.role = state.leader ? "leader" : member().loop == nullptr ? "unavailable"
              : state.leader_id != 0 && !state.leading ? "follower"
                                                       : "candidate";
  view.term = state.term;
  view.leader_id = state.leading && !state.leader ? 0 : state.leader_id;
  view.leader_host = view.leader_id != 0 ? replica_address_host(state.leader_address) : "";
  view.applied_index = state.applied_index;
  for (const ReplicaMemberState::Member& m : state.members) {
    ReplicaMemberView member;
    member.id = m.id;
    member.address = m.address;
    member.role = m.role;
    if (m.id == state.id) member.applied_index = state.applied_index;
    view.members.push_back(std::move(member));
  }
  return view;
}

// Opens this member's own handle on every registered home, in the order of
// their names.
void open_homes() {
  Member& m = member();
  std::vector<std::pair<std::string, std::string>> homes;  // (name, directory)
  RegisteredHome home{};
  for (const void* at = next_home(nullptr, &home); at != nullptr; at = next_home(at, &home)) {
    homes.emplace_back(home.name, home.directory);
  }
  if (homes.empty()) fail("a member of a replica set needs at least one home (-h or [[home]])");
  std::sort(homes.begin(), homes.end());
  for (const auto& [name, directory] : homes) {
    SnapshotHome home{name, directory, nullptr};
    const int rc = open_member_home(&home);
    if (rc != 0) fail("cannot open the home " + directory + " for the replica set: " + db_strerror(rc));
    m.homes.push_back(std::move(home));
  }
}

// Every address the other members' hosts have: the engine lets in no
// connection from elsewhere.
std::vector<std::string> member_addresses(const ReplicationConfig& config) {
  std::vector<std::string> out;
  for (const ReplicaPeerConfig& peer : config.peers) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string host = replica_address_host(peer.address);
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) fail("cannot find the address of member " + std::to_string(peer.id) + " (" + host + "): " + gai_strerror(rc));
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = "";
      if (a->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      } else if (a->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      }
      if (text[0] != '\0' && std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    freeaddrinfo(found);
  }
  return out;
}

// A member that starts the set afresh (an empty data directory, not
// joining) while a home already holds entries of a set has lost its log:
// starting the set again would forget the votes the member gave and the
// entries it acknowledged. It must come back as a new member instead.
void refuse_a_lost_log(const ReplicationConfig& config) {
  if (config.join) return;
  DIR* dir = opendir(config.data_dir.c_str());
  bool empty = true;
  if (dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    }
    closedir(dir);
  }
  if (!empty) return;
  for (const SnapshotHome& home : member().homes) {
    uint64_t applied = 0;
    if (kdb_replica_applied_index(home.env, &applied) == 0 && applied != 0) {
      fail("the replica set's data directory " + config.data_dir + " is empty, but the home " + home.directory +
           " holds the set's entries up to " + std::to_string(applied) +
           ": this member's log is lost. Add it back as a new member (a new id, join = true, an empty home)");
    }
  }
}

replication::RaftNodeConfig engine_config(const ReplicationConfig& config) {
  replication::RaftNodeConfig engine;
  engine.accept_from = member_addresses(config);
  engine.id = config.id;
  engine.address = config.address;
  engine.data_dir = config.data_dir;
  engine.snapshot_threshold = config.snapshot_threshold;
  engine.snapshot_trailing = config.snapshot_trailing;
  if (!config.join) {
    engine.initial_voters.push_back(replication::RaftPeer{config.id, config.address});
    for (const ReplicaPeerConfig& peer : config.peers) {
      engine.initial_voters.push_back(replication::RaftPeer{peer.id, peer.address});
    }
  }
  return engine;
}

}  // namespace

void replica_member_configure(const ReplicationConfig& config) { member().config = config; }

bool replica_member_configured() { return member().config.has_value(); }

void replica_member_start(RpcTransport& transport) {
  Member& m = member();
  if (!m.config) return;
  if (mkdir(m.config->data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("cannot make the replica set's data directory " + m.config->data_dir + ": " + std::strerror(errno));
  }
  open_homes();
  refuse_a_lost_log(*m.config);
  // Every member captures: one that comes to lead must not write a commit
  // before the set has it.
  TurnCommits& turn = turn_commits();
  turn.set_store(member_commit_store());
  turn.set_confirmation(ticket_known);
  turn.set_read_ticket(turn_read_ticket);
  set_serving_gate(serving);
  set_replica_status_source(status_view);
  std::string why;
  const int rc = ReplicaLoop::start(engine_config(*m.config), &m.snapshots, &m.loop, &why);
  if (rc != 0) {
    fail("cannot start the replica set's member " + std::to_string(m.config->id) + " at " + m.config->address +
         ": " + (why.empty() ? replication::raft_status_text(rc) : why));
  }
  if (transport.watch_readable(m.loop->event_fd(), drain_events, nullptr) != 0) {
    fail("cannot watch the replica set's engine");
  }
  if (__dbsrv_verbose) {
    std::printf("%s:  Member %llu of a replica set of %zu, listening for its peers on %s, log in %s; %zu home(s)\n",
                server_name(), static_cast<unsigned long long>(m.config->id), m.config->peers.size() + 1,
                m.config->address.c_str(), m.config->data_dir.c_str(), m.homes.size());
    std::fflush(stdout);
  }
}

void replica_member_stop() {
  Member& m = member();
  if (m.loop == nullptr) return;
  m.serving = false;
  m.loop->stop();
  (void)m.loop->drain(handle_event);
}

ReplicaMemberState replica_member_state() {
  const Member& m = member();
  ReplicaMemberState view;
  if (!m.config) return view;
  view.member = true;
  view.id = m.config->id;
  view.leader = m.serving;
  view.leading = m.leader;
  view.term = m.term;
  view.leader_id = m.leader_id;
  view.leader_address = m.leader_address;
  view.applied_index = m.applied_index;
  if (m.members.empty()) {
    view.members.push_back(ReplicaMemberState::Member{m.config->id, m.config->address});
    for (const ReplicaPeerConfig& peer : m.config->peers) {
      view.members.push_back(ReplicaMemberState::Member{peer.id, peer.address});
    }
  }
  for (const replication::RaftMember& member : m.members) {
    const char* role = member.role == replication::RaftRole::kVoter     ? "voter"
                       : member.role == replication::RaftRole::kStandby ? "standby"
                                                                          : "spare";
    view.members.push_back(ReplicaMemberState::Member{member.id, member.address, role});
  }
  view.change = m.change;
  view.last_change = m.last_change;
  return view;
}

namespace {

// Starts a change whose first step start() proposes under a new token.
template <typename Start>
int start_change(uint64_t id, std::string what, bool then_vote, Start start) {
  Member& m = member();
  if (!m.serving) return ERR_NOT_LEADER;
  if (m.change_token != 0) return EBUSY;
  const uint64_t token = m.next_token++;
  if (start(token) != 0) return ERR_NOT_LEADER;
  m.change_token = token;
  m.change_member = id;
  m.change_then_vote = then_vote;
  m.change = std::move(what);
  return 0;
}

const replication::RaftMember* find_member(uint64_t id) {
  const std::vector<replication::RaftMember>& members = member().members;
  auto it = std::find_if(members.begin(), members.end(), [id](const replication::RaftMember& m) { return m.id == id; });
  return it == members.end() ? nullptr : &*it;
}

bool is_member(uint64_t id) { return find_member(id) != nullptr; }

}  // namespace

int replica_member_add(uint64_t id, const std::string& address) {
  const size_t colon = address.rfind(':');
  if (id == 0 || colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return EINVAL;
  const replication::RaftMember* known = member().serving ? find_member(id) : nullptr;
  if (known != nullptr && (known->role == replication::RaftRole::kVoter || known->address != address)) return EINVAL;
  if (known != nullptr) {
    // Added once already, and left a spare (a failover came between the two
    // steps): it only needs its vote.
    return start_change(id, "making member " + std::to_string(id) + " a voter", false, [&](uint64_t token) {
      return member().loop->assign(id, replication::RaftRole::kVoter, token);
    });
  }
  return start_change(id, "adding member " + std::to_string(id) + " at " + address, true,
                      [&](uint64_t token) { return member().loop->add(id, address, token); });
}

int replica_member_remove(uint64_t id) {
  if (id == 0) return EINVAL;
  if (member().serving && !is_member(id)) return EINVAL;
  return start_change(id, "removing member " + std::to_string(id), false,
                      [&](uint64_t token) { return member().loop->remove(id, token); });
}

}  // namespace kestrune
