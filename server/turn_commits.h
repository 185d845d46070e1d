// The commits of a turn, and the outcome that every reply claiming one
// waits for. One object owns them: gathering the calls whose commits are on
// their way, ending the store's commit groups, counting the commits, and
// settling the tickets the transport holds replies for.
//
// The order of a turn, calls -> settle -> replies:
//  1. Calls. Each call is served in full. A commit joins its home's commit
//     group and answers 0 at once; its reply is encoded and queued, then
//     held by the transport for the group's ticket (note_reply,
//     note_queued). A reply that reports a home's committed state may wait
//     for that home's newest ticket not yet settled in the same way. While
//     commits are expected to join a group that will be flushed, the turn
//     serves what arrives for a moment more (gather_us).
//  2. Settle. end_turn ends every open group: one write and, for a group
//     holding a durable commit (or following one not yet durable), one
//     flush. That flush makes the home's previous durable group durable;
//     the new group's meta page waits for the home's next flush. A home
//     that had no group in this turn but a durable group not yet durable is
//     flushed now, so that a durable group waits at most for the end of the
//     turn after its own: under load each flush settles the group before,
//     and an idle turn flushes at once. Each ticket stored and durable so
//     settles once its confirmation allows (at once unless set_confirmation
//     says otherwise): its commits are counted, and its outcome (0, or the
//     failure of its group or of the flush meant to carry it) becomes the
//     answer of settled().
//     Leaving the meta page to the next flush pays only when another group
//     follows before the home falls idle; otherwise the idle turn's flush
//     is the second one anyway, and dearer than LMDB's own meta write. So
//     the turn defers while groups keep following; once a deferred group
//     found none, durable groups commit in LMDB's own order (durable when
//     they end, settled in their turn), and every kDeferProbeTurns-th
//     durable turn tries deferring again.
//  3. Replies. The transport asks settled() for each held reply, puts the
//     failure of a failed ticket in place of the reply's status, and sends
//     each connection's replies up to the first still held. A ticket not
//     settled holds its replies, and those behind them on their connection,
//     over to the settle of a later turn.
#ifndef KESTRUNE_SERVER_TURN_COMMITS_H
#define KESTRUNE_SERVER_TURN_COMMITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "procs/frame.h"
#include "server/commit_gather.h"

namespace kestrune {

// The store's commit groups as the turn uses them; tests put their own.
struct CommitStore {
  void (*set_groups)(bool on);         // turns commit groups on or off
  int (*end_groups)();                 // ends every open group: 0 or the first failure
  int (*group_status)(uint64_t group);  // after end_groups: 0 when the group was stored, else its failure
  bool (*group_durable)();             // whether an open group will be flushed
  // Whether an ended group needs no further flush; null: every group once
  // ended.
  bool (*group_flushed)(uint64_t group) = nullptr;
  // Flushes the homes whose durable group older than `before` waits for a
  // flush: 0 or the first failure; null: nothing waits.
  int (*flush_groups)(uint64_t before) = nullptr;
  // Whether durable groups that end leave their meta page to the next flush;
  // null: the store chooses.
  void (*defer_meta)(bool on) = nullptr;
};
// The library's commit groups (kdb_end_commit_groups and its siblings).
CommitStore library_commit_store();

// Durable turns committed in LMDB's own order between two tries of
// deferring the meta page.
constexpr unsigned kDeferProbeTurns = 64;

class TurnCommits {
 public:
  explicit TurnCommits(const CommitStore& store = library_commit_store());

  // A stored ticket settles at the end of the first turn in which
  // confirm(ticket) answers true, asked once per turn; null (the default):
  // at the end of the turn that stored it. Lets a ticket wait for more
  // than its group's flush. Whoever confirms later must make the loop wake
  // for it.
  // A ticket that confirm lets settle takes the store's status of it then
  // (group_status), so that the confirmation may also fail it.
  void set_confirmation(bool (*confirm)(uint64_t ticket)) { confirm_ = confirm; }
  // Replaces the store the turn ends groups in (a replica set's member has
  // its own). Before the first turn.
  void set_store(const CommitStore& store) { store_ = store; }
  // Every reply that would wait for nothing waits instead for the ticket
  // read_ticket answers (0: none), whatever its status: a replica set's
  // leader holds the replies of a turn's reads until a barrier confirms it
  // still led when they were served. null (the default): none waits.
  void set_read_ticket(uint64_t (*read_ticket)()) { read_ticket_ = read_ticket; }
  // Turns the store's commit groups on: from now on, commits wait for the
  // end of their turn. Before the first turn.
  void start() { store_.set_groups(true); }

  // The call just served was of a procedure with flags `flags` (KPROC_*),
  // answered `status`, named no transaction when own_transaction, and left
  // `frame` in its reply frame. Counts what it tells about transactions
  // (conflicts and aborts at once; a commit once its ticket settles stored,
  // or at once when it joined no group) and answers the ticket its reply
  // must be held for: the commit's, when the call answered 0; the newest
  // unsettled ticket of the home the reply reports, when the frame waits
  // for it; else 0.
  uint64_t note_reply(uint32_t flags, int status, bool own_transaction, const ReplyTicket& frame);
  // The reply of the call just noted, held for the ticket note_reply
  // answered, was queued on connection fd: a commit's connection counts
  // among those the next flushed turn waits for.
  void note_queued(int fd);

  // How long the turn may still wait for commits on their way, at now_us
  // on the monotonic clock (CommitGather::wait_us for the open groups).
  int64_t gather_us(int64_t now_us);
  // Ends the turn's groups and settles what may settle (see the top).
  // 0, or the first failure of a group, whose replies answer it instead.
  int end_turn();
  // Whether `ticket` has settled, and then its outcome in *status. A ticket
  // never noted (or forgotten a turn after it settled) answers the store's
  // status of that group.
  bool settled(uint64_t ticket, int* status) const;
  // Tickets noted and not settled yet.
  size_t unsettled() const;
  // Whether a stored ticket waits for the flush that makes its group
  // durable: the loop must then run the next turn without waiting, so that
  // an idle turn flushes it.
  bool awaits_flush() const;

 private:
  struct Ticket {
    uint64_t id;
    Environment* home;  // null when the body named none
    uint64_t commits;   // counted commits waiting for its outcome
    bool stored;        // its group has ended: status is its outcome
    bool flushed;       // its group is durable (or its flush failed: status says)
    bool settled;
    int status;
    uint64_t settled_in_turn;
  };
  Ticket* find(uint64_t id);
  const Ticket* find(uint64_t id) const;
  void settle(Ticket* ticket);

  CommitStore store_;
  bool (*confirm_)(uint64_t ticket) = nullptr;
  uint64_t (*read_ticket_)() = nullptr;
  CommitGather gather_;
  std::vector<Ticket> tickets_;  // in the order first noted; few per turn
  uint64_t turn_ = 1;
  uint64_t joined_ticket_ = 0;  // the commit ticket of the call just noted
  uint64_t first_ticket_of_turn_ = 0;  // the oldest group a commit of this turn joined (0: none)
  bool deferring_ = true;               // durable groups leave their meta page to the next flush
  unsigned plain_durable_turns_ = 0;    // durable turns since deferring stopped
};

// The server's turn.
TurnCommits& turn_commits();
// The transport's hooks over turn_commits(): gather_us on the monotonic
// clock, and ticket_settled.
int64_t turn_commits_gather_us();
bool turn_commits_ticket_settled(uint64_t ticket, int* status);

}  // namespace kestrune

#endif
