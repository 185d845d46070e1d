// The turn's commits over a store of the test's own: which replies wait
// and for which ticket, when a ticket settles (at the end of its turn, or
// turns later once confirmed), what it answers, and when its commits are
// counted.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "platform/procedure_list.h"
#include "admin/server_figures.h"
#include "server/turn_commits.h"

namespace kestrune {
namespace {

// The store's side: the status each group ended with, whether an open group
// will be flushed, and how often the groups were ended.
std::map<uint64_t, int> group_failures;
int end_calls = 0;
bool durable_open = false;
int end_groups() {
  ++end_calls;
  durable_open = false;
  return group_failures.empty() ? 0 : group_failures.begin()->second;
}
int group_status(uint64_t group) {
  auto it = group_failures.find(group);
  return it == group_failures.end() ? 0 : it->second;
}
bool group_durable() { return durable_open; }
void set_groups(bool) {}

// Tickets the confirmation holds back.
std::set<uint64_t> unconfirmed;
bool confirm(uint64_t ticket) { return unconfirmed.count(ticket) == 0; }

Environment* const kHome = reinterpret_cast<Environment*>(0x1000);
Environment* const kOtherHome = reinterpret_cast<Environment*>(0x2000);

ReplyTicket commit_of(uint64_t ticket, Environment* home = kHome) { return ReplyTicket{ticket, home, false}; }
ReplyTicket read_of(Environment* home) { return ReplyTicket{0, home, true}; }

class TurnCommitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    group_failures.clear();
    unconfirmed.clear();
    end_calls = 0;
    durable_open = false;
    server_figures_reset();
  }
  TurnCommits turn_{CommitStore{set_groups, end_groups, group_status, group_durable}};
};

TEST_F(TurnCommitsTest, ACommitWaitsForItsTicketAndCountsOnlyOnceItsGroupWasStored) {
  EXPECT_EQ(turn_.note_reply(KPROC_COMMITS, 0, false, commit_of(4)), 4u);
  EXPECT_EQ(turn_.note_reply(KPROC_WRITES | KPROC_OWN_TXN, 0, true, commit_of(4)), 4u) << "one group, one ticket";
  EXPECT_EQ(turn_.note_reply(KPROC_COMMITS, 0, false, commit_of(5, kOtherHome)), 5u);
  int status = -1;
  EXPECT_FALSE(turn_.settled(4, &status)) << "settled before the turn ended";
  EXPECT_EQ(turn_.unsettled(), 2u);
  EXPECT_EQ(server_figures().txn_committed, 0u);

  group_failures[5] = 28;  // ENOSPC
  EXPECT_EQ(turn_.end_turn(), 28);
  ASSERT_TRUE(turn_.settled(4, &status));
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(turn_.settled(5, &status));
  EXPECT_EQ(status, 28) << "the failed group's replies answer its failure";
  EXPECT_EQ(server_figures().txn_committed, 2u) << "the commits of the stored group only";
  EXPECT_EQ(turn_.unsettled(), 0u);
}

// What each reply counts at once, and which replies wait: a failed call,
// a write inside a transaction, a commit without a group.
TEST_F(TurnCommitsTest, RepliesThatClaimNoGroupedCommitAreCountedAtOnceAndNotHeld) {
  struct Case {
    uint32_t flags;
    int status;
    bool own_transaction;
    uint64_t ticket;
    uint64_t committed, aborted, conflicts;
  };
  const Case cases[] = {
      {KPROC_COMMITS, 0, false, 0, 1, 0, 0},                          // groups off: stored when it answered
      {KPROC_WRITES | KPROC_OWN_TXN, 0, true, 0, 1, 0, 0},            // a single write, no group
      {KPROC_WRITES | KPROC_OWN_TXN, 0, false, 0, 0, 0, 0},           // inside a transaction: not a commit
      {KPROC_COMMITS, KDB_LOCK_DEADLOCK, false, 9, 0, 0, 1},          // failed: no ticket claimed
      {KPROC_WRITES, KDB_LOCK_DEADLOCK, false, 0, 0, 0, 1},           // a cursor's write in conflict
      {KPROC_ABORTS, 0, false, 0, 0, 1, 0},
      {KPROC_READS, KDB_LOCK_DEADLOCK, false, 0, 0, 0, 0},            // reads count no conflict
  };
  for (const Case& c : cases) {
    server_figures_reset();
    EXPECT_EQ(turn_.note_reply(c.flags, c.status, c.own_transaction, commit_of(c.ticket)), 0u) << c.flags;
    EXPECT_EQ(server_figures().txn_committed, c.committed) << c.flags;
    EXPECT_EQ(server_figures().txn_aborted, c.aborted) << c.flags;
    EXPECT_EQ(server_figures().txn_conflicts, c.conflicts) << c.flags;
  }
}

// A ticket that needs more than its flush: it stays unsettled across turns
// until confirmed, its commits are counted then, and a read of its home in
// the meantime waits for it too.
TEST_F(TurnCommitsTest, ATicketConfirmedATurnLaterSettlesThenAndReadsOfItsHomeWaitForIt) {
  turn_.set_confirmation(confirm);
  unconfirmed = {7};
  EXPECT_EQ(turn_.note_reply(KPROC_COMMITS, 0, false, commit_of(7)), 7u);
  EXPECT_EQ(turn_.end_turn(), 0);
  int status = -1;
  EXPECT_FALSE(turn_.settled(7, &status)) << "settled before it was confirmed";
  EXPECT_EQ(server_figures().txn_committed, 0u);

  // The next turn: a read of the home waits for the unsettled ticket, a
  // read of another home and a read that asks for nothing do not.
  EXPECT_EQ(turn_.note_reply(KPROC_READS, 0, false, read_of(kHome)), 7u);
  EXPECT_EQ(turn_.note_reply(KPROC_READS, 0, false, read_of(kOtherHome)), 0u);
  EXPECT_EQ(turn_.note_reply(KPROC_READS, 0, false, ReplyTicket{0, kHome, false}), 0u);
  unconfirmed.clear();
  EXPECT_EQ(turn_.end_turn(), 0);
  ASSERT_TRUE(turn_.settled(7, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server_figures().txn_committed, 1u);
  EXPECT_EQ(end_calls, 2);

  EXPECT_EQ(turn_.note_reply(KPROC_READS, 0, false, read_of(kHome)), 0u) << "nothing left to wait for";
}

// A replica set's leader: every reply that waits for nothing else waits for
// the turn's read ticket, whatever it answered; a confirmation may fail a
// ticket, whose replies then answer the store's status of it.
uint64_t read_ticket_now = 0;
uint64_t read_ticket() { return read_ticket_now; }

TEST_F(TurnCommitsTest, RepliesWaitForTheReadTicketAndAConfirmedTicketAnswersItsOutcome) {
  turn_.set_confirmation(confirm);
  turn_.set_read_ticket(read_ticket);
  read_ticket_now = 90;
  unconfirmed = {7, 90};
  EXPECT_EQ(turn_.note_reply(KPROC_COMMITS, 0, false, commit_of(7)), 7u) << "a commit waits for its own ticket";
  EXPECT_EQ(turn_.note_reply(KPROC_READS, 0, false, ReplyTicket{}), 90u);
  EXPECT_EQ(turn_.note_reply(KPROC_READS, KDB_NOTFOUND, false, ReplyTicket{}), 90u) << "a miss is a read too";
  EXPECT_EQ(turn_.note_reply(KPROC_READS, 0, false, read_of(kHome)), 7u) << "a read of the home waits for its commit";
  EXPECT_EQ(turn_.end_turn(), 0);
  int status = -1;
  EXPECT_FALSE(turn_.settled(90, &status));
  EXPECT_FALSE(turn_.settled(7, &status));

  // Confirmed a turn later: the barrier held, the commit's outcome is
  // unknown.
  read_ticket_now = 0;
  unconfirmed.clear();
  group_failures[7] = -30996;
  EXPECT_EQ(turn_.note_reply(KPROC_READS, 0, false, ReplyTicket{}), 0u) << "no read ticket, nothing to wait for";
  EXPECT_EQ(turn_.end_turn(), -30996);
  ASSERT_TRUE(turn_.settled(90, &status));
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(turn_.settled(7, &status));
  EXPECT_EQ(status, -30996);
  EXPECT_EQ(server_figures().txn_committed, 0u) << "a failed commit is not counted";
}

// The gather waits only when the open group will be flushed, for as many
// connections as the last flushed group had.
TEST_F(TurnCommitsTest, GatherWaitsForTheConnectionsOfTheLastFlushedGroup) {
  durable_open = true;
  for (int fd : {10, 11}) {
    turn_.note_reply(KPROC_COMMITS, 0, false, commit_of(3));
    turn_.note_queued(fd);
  }
  EXPECT_EQ(turn_.end_turn(), 0);
  durable_open = true;
  turn_.note_reply(KPROC_COMMITS, 0, false, commit_of(4));
  turn_.note_queued(10);
  EXPECT_GT(turn_.gather_us(1000), 0) << "one of the two connections has yet to come";
  turn_.note_reply(KPROC_READS, 0, false, read_of(kHome));
  turn_.note_queued(11);
  EXPECT_GT(turn_.gather_us(1000), 0) << "a read held for a ticket is no commit joining";
  turn_.note_reply(KPROC_COMMITS, 0, false, commit_of(4));
  turn_.note_queued(11);
  EXPECT_EQ(turn_.gather_us(1000), 0);
  durable_open = false;
  EXPECT_EQ(turn_.gather_us(1000), 0) << "a group that will not be flushed never waits";
}

// A store whose durable groups become durable only at the next flush of
// their home: a group that ends is the home's unflushed one, and takes the
// place of (flushes) the one before; flush_groups flushes those older than
// its argument, failing them while flush_failure is set.
std::map<uint64_t, int> unflushed;  // group -> its home
std::map<uint64_t, int> opened;     // groups of the turn, ended by end_groups
std::vector<uint64_t> flushed_before;
int flush_failure = 0;
int end_flushing_groups() {
  for (auto [group, home] : opened) {
    std::erase_if(unflushed, [home = home](const auto& u) { return u.second == home; });
    unflushed[group] = home;
  }
  opened.clear();
  return end_groups();
}
bool group_flushed(uint64_t group) { return unflushed.count(group) == 0; }
int flush_groups(uint64_t before) {
  flushed_before.push_back(before);
  for (auto it = unflushed.begin(); it != unflushed.end() && it->first < before;) {
    if (flush_failure != 0) group_failures[it->first] = flush_failure;
    it = unflushed.erase(it);
  }
  return flush_failure;
}

class FlushedTurnCommitsTest : public TurnCommitsTest {
 protected:
  void SetUp() override {
    TurnCommitsTest::SetUp();
    unflushed.clear();
    opened.clear();
    flushed_before.clear();
    flush_failure = 0;
  }
  // A commit of the call just served joined group `ticket` of home `home`.
  uint64_t commit(uint64_t ticket, int home) {
    opened[ticket] = home;
    return turn_.note_reply(KPROC_COMMITS, 0, false, commit_of(ticket, home == 1 ? kHome : kOtherHome));
  }
  TurnCommits turn_{
      CommitStore{set_groups, end_flushing_groups, group_status, group_durable, group_flushed, flush_groups}};
};

// Under load each flush settles the group before it; a home that had no
// group in a turn is flushed at its end, so an idle turn settles at once;
// reads that saw a group wait for its flush too.
TEST_F(FlushedTurnCommitsTest, ADurableGroupSettlesAtTheNextFlushOfItsHome) {
  int status = -1;
  EXPECT_EQ(commit(3, 1), 3u);
  EXPECT_EQ(turn_.end_turn(), 0);
  EXPECT_EQ(flushed_before.back(), 3u) << "only homes without a group of this turn are flushed";
  EXPECT_FALSE(turn_.settled(3, &status)) << "stored but not yet durable";
  EXPECT_TRUE(turn_.awaits_flush());
  EXPECT_EQ(server_figures().txn_committed, 0u);

  EXPECT_EQ(turn_.note_reply(KPROC_READS, 0, false, read_of(kHome)), 3u) << "a read that saw it waits for it";
  EXPECT_EQ(commit(4, 1), 4u);
  EXPECT_EQ(commit(5, 2), 5u);
  EXPECT_EQ(turn_.end_turn(), 0);
  ASSERT_TRUE(turn_.settled(3, &status)) << "the next group's flush carried it";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server_figures().txn_committed, 1u);
  EXPECT_FALSE(turn_.settled(4, &status));
  EXPECT_FALSE(turn_.settled(5, &status));

  EXPECT_EQ(commit(6, 1), 6u);
  EXPECT_EQ(turn_.end_turn(), 0);
  EXPECT_TRUE(turn_.settled(4, &status));
  EXPECT_TRUE(turn_.settled(5, &status)) << "a home left out of a busy turn is flushed at its end";
  EXPECT_FALSE(turn_.settled(6, &status));

  EXPECT_EQ(turn_.end_turn(), 0);
  EXPECT_EQ(flushed_before.back(), UINT64_MAX) << "an idle turn flushes every home";
  EXPECT_TRUE(turn_.settled(6, &status));
  EXPECT_FALSE(turn_.awaits_flush());
  EXPECT_EQ(server_figures().txn_committed, 4u);
}

std::vector<bool> deferred;  // what each durable turn told the store
void defer_meta(bool on) { deferred.push_back(on); }

// Deferring goes on while groups keep following; after a deferred group
// met an idle turn, durable groups commit in LMDB's order, and deferring
// is tried again every kDeferProbeTurns-th durable turn.
TEST_F(FlushedTurnCommitsTest, TheMetaPageIsLeftToTheNextFlushOnlyWhileGroupsFollow) {
  deferred.clear();
  TurnCommits turn{CommitStore{set_groups, end_flushing_groups, group_status, group_durable, group_flushed,
                               flush_groups, defer_meta}};
  uint64_t ticket = 10;
  auto durable_turn = [&] {
    durable_open = true;
    opened[ticket] = 1;
    turn.note_reply(KPROC_COMMITS, 0, false, commit_of(ticket++));
    return turn.end_turn();
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(durable_turn(), 0);
  EXPECT_EQ(deferred, std::vector<bool>(3, true)) << "each group followed by the next";
  ASSERT_EQ(turn.end_turn(), 0);  // idle: the last group flushed on its own
  deferred.clear();
  for (unsigned i = 0; i < kDeferProbeTurns; ++i) ASSERT_EQ(durable_turn(), 0);
  std::vector<bool> expected(kDeferProbeTurns, false);
  expected.back() = true;
  EXPECT_EQ(deferred, expected) << "LMDB's order, then a try";
  ASSERT_EQ(durable_turn(), 0);
  EXPECT_TRUE(deferred.back()) << "the try paid: a group followed";
  int status = -1;
  EXPECT_TRUE(turn.settled(ticket - 2, &status));
}

TEST_F(FlushedTurnCommitsTest, AFailedFlushFailsTheGroupItWasToCarry) {
  EXPECT_EQ(commit(8, 1), 8u);
  EXPECT_EQ(turn_.end_turn(), 0);
  flush_failure = 5;  // EIO
  EXPECT_EQ(turn_.end_turn(), 5);
  int status = -1;
  ASSERT_TRUE(turn_.settled(8, &status));
  EXPECT_EQ(status, 5) << "its replies answer the failure";
  EXPECT_EQ(server_figures().txn_committed, 0u);
  EXPECT_FALSE(turn_.awaits_flush());
}

}  // namespace
}  // namespace kestrune
