#include "server/turn_commits.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include <kestrune/internal/commit_groups.h>
#include <kestrune/store.h>

#include "admin/server_figures.h"
#include "platform/procedure_list.h"
#include "server/metrics_registry.h"

namespace kestrune {

CommitStore library_commit_store() {
  return CommitStore{kdb_commit_groups,        kdb_end_commit_groups,    kdb_commit_group_status,
                     kdb_commit_group_durable, kdb_commit_group_flushed, kdb_flush_commit_groups,
                     kdb_commit_groups_defer_meta};
}

TurnCommits::TurnCommits(const CommitStore& store) : store_(store) {}

TurnCommits::Ticket* TurnCommits::find(uint64_t id) {
  for (Ticket& t : tickets_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const TurnCommits::Ticket* TurnCommits::find(uint64_t id) const {
  for (const Ticket& t : tickets_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

uint64_t TurnCommits::note_reply(uint32_t flags, int status, bool own_transaction, const ReplyTicket& frame) {
  ServerFigures& figures = server_figures();
  joined_ticket_ = 0;
  if (status == KDB_LOCK_DEADLOCK && (flags & (KPROC_WRITES | KPROC_COMMITS)) != 0) ++figures.txn_conflicts;
  if (status == 0 && (flags & KPROC_ABORTS) != 0) ++figures.txn_aborted;
  const bool committed =
      status == 0 && ((flags & KPROC_COMMITS) != 0 || ((flags & KPROC_OWN_TXN) != 0 && own_transaction));
  if (status == 0 && frame.ticket != 0) {
    joined_ticket_ = frame.ticket;
    if (first_ticket_of_turn_ == 0 || frame.ticket < first_ticket_of_turn_) first_ticket_of_turn_ = frame.ticket;
    Ticket* ticket = find(frame.ticket);
    if (ticket == nullptr) {
      try {
        tickets_.push_back(Ticket{frame.ticket, frame.home, 0, false, false, false, 0, 0});
        ticket = &tickets_.back();
      } catch (const std::bad_alloc&) {
        // Counted at once: the figure may then count a commit its group
        // loses; the reply still waits, and settled() asks the store.
        if (committed) ++figures.txn_committed;
        return frame.ticket;
      }
    }
    if (ticket->home == nullptr) ticket->home = frame.home;
    if (committed) ++ticket->commits;
    return frame.ticket;
  }
  if (committed) ++figures.txn_committed;  // no group: stored before it answered
  if (frame.waits_for_home && frame.home != nullptr) {
    for (auto t = tickets_.rbegin(); t != tickets_.rend(); ++t) {
      if (t->home == frame.home && !t->settled) return t->id;
    }
  }
  const uint64_t read = read_ticket_ != nullptr ? read_ticket_() : 0;
  if (read == 0) return 0;
  if (find(read) == nullptr) {
    try {
      tickets_.push_back(Ticket{read, nullptr, 0, false, false, false, 0, 0});
    } catch (const std::bad_alloc&) {
      // Not noted, the ticket would read as settled: the reply leaves
      // unconfirmed, as it would from a server of its own.
      return 0;
    }
  }
  return read;
}

void TurnCommits::note_queued(int fd) {
  if (joined_ticket_ == 0) return;
  gather_.note_join(fd);
  if (metrics_on()) metrics_note_group_commit(joined_ticket_);
}

int64_t TurnCommits::gather_us(int64_t now_us) { return gather_.wait_us(store_.group_durable(), now_us); }

void TurnCommits::settle(Ticket* ticket) {
  ticket->settled = true;
  ticket->settled_in_turn = turn_;
  if (ticket->status == 0) server_figures().txn_committed += ticket->commits;
  ticket->commits = 0;
}

int TurnCommits::end_turn() {
  const bool durable = store_.group_durable();
  gather_.end_turn(durable);
  if (store_.defer_meta != nullptr) {
    // A deferred group that no commit followed: the deferring did not pay.
    if (deferring_ && first_ticket_of_turn_ == 0 && awaits_flush()) deferring_ = false;
    if (durable && !deferring_ && ++plain_durable_turns_ >= kDeferProbeTurns) {
      deferring_ = true;
      plain_durable_turns_ = 0;
    }
    if (durable) store_.defer_meta(deferring_);
  }
  int status = store_.end_groups();
  if (store_.flush_groups != nullptr) {
    // The homes without a group of this turn get no flush from it.
    const int flushed = store_.flush_groups(first_ticket_of_turn_ == 0 ? UINT64_MAX : first_ticket_of_turn_);
    if (status == 0) status = flushed;
  }
  first_ticket_of_turn_ = 0;
  // The transport asked about every reply of a ticket in the turn it
  // settled: from the next turn on, nobody does.
  std::erase_if(tickets_, [this](const Ticket& t) { return t.settled && t.settled_in_turn < turn_; });
  for (Ticket& ticket : tickets_) {
    if (ticket.settled) continue;
    if (!ticket.stored) {
      // The store answers for the groups of its last two endings only:
      // asked now, in the turn that ended the group.
      ticket.stored = true;
      ticket.status = store_.group_status(ticket.id);
    }
    if (!ticket.flushed) {
      if (ticket.status == 0 && store_.group_flushed != nullptr && !store_.group_flushed(ticket.id)) continue;
      ticket.flushed = true;
      // A failed flush is recorded in the ending or flush of this turn: asked
      // now, as above.
      if (ticket.status == 0) ticket.status = store_.group_status(ticket.id);
    }
    if (confirm_ == nullptr) {
      settle(&ticket);
    } else if (confirm_(ticket.id)) {
      if (ticket.status == 0) ticket.status = store_.group_status(ticket.id);
      settle(&ticket);
    }
  }
  ++turn_;
  return status;
}

bool TurnCommits::settled(uint64_t ticket, int* status) const {
  const Ticket* t = find(ticket);
  if (t == nullptr) {
    *status = store_.group_status(ticket);
    return true;
  }
  if (!t->settled) return false;
  *status = t->status;
  return true;
}

size_t TurnCommits::unsettled() const {
  return static_cast<size_t>(std::count_if(tickets_.begin(), tickets_.end(), [](const Ticket& t) { return !t.settled; }));
}

bool TurnCommits::awaits_flush() const {
  return std::any_of(tickets_.begin(), tickets_.end(),
                     [](const Ticket& t) { return t.stored && !t.flushed && !t.settled; });
}

TurnCommits& turn_commits() {
  static TurnCommits commits;
  return commits;
}

int64_t turn_commits_gather_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return turn_commits().gather_us(int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000);
}

bool turn_commits_ticket_settled(uint64_t ticket, int* status) { return turn_commits().settled(ticket, status); }

}  // namespace kestrune
