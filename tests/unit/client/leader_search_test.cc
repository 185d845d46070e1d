// Finding a replica set's leader from its members' answers, against a fake
// set on a fake clock: the members are asked in order, a follower's leader
// is followed, a dead member costs at most one short wait, the list is
// asked again while an election runs, and the search ends at the timeout.
#include "leader_search.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// A member's answer, from a given time on the fake clock.
struct Answer {
  // Any status but 0 is returned by the probe without a report, so the other fields then have no
  // effect.
  int status = 0;
  bool replicated = true;
  const char* role = "follower";
  // Empty when the member names no leader.
  const char* leader_host = "";
};

ReplicaStatusReport report_of(const Answer& a) {
  ReplicaStatusReport r;
  r.replicated = a.replicated;
  r.role = a.role;
  r.leader_host = a.leader_host;
  return r;
}

// A set of members on a fake clock. A dead member takes the whole wait it
// is given; every other answers after 1 ms.
class FakeSet {
 public:
  // host's answer from `from_ms` on (the latest that has begun holds).
  void answer(const std::string& host, Answer a, int64_t from_ms = 0) { answers_[host][from_ms] = a; }
  // Needs both entries: the answer supplies the timeout status, and the place in dead_ makes the
  // ask use up its whole wait instead of 1 ms.
  void dead(const std::string& host) {
    Answer a;
    a.status = KDB_CLIENT_TIMEDOUT;
    answers_[host][0] = a;
    dead_.push_back(host);
  }

  // The functions hold this set's address, so the set must outlive the probe. Time moves just in
  // ask and pause, so a search of 30000 ms takes no real time.
  LeaderProbe probe() {
    LeaderProbe p;
    p.ask = [this](const std::string& host, uint32_t wait_ms, ReplicaStatusReport* report) {
      asked.push_back(host);
      longest_wait = std::max(longest_wait, wait_ms);
      // A wait of 0 would let a dead member answer without moving the clock.
      EXPECT_GT(wait_ms, 0u) << host;
      const bool is_dead = std::find(dead_.begin(), dead_.end(), host) != dead_.end();
      // The clock moves before the answer is looked up, so a member answers with its state at the
      // end of the call.
      now += is_dead ? wait_ms : 1;
      auto found = answers_.find(host);
      // A host the case never set up fails after 1 ms, unlike a dead one.
      if (found == answers_.end()) return KDB_CLIENT_NOSERVER;
      const Answer* a = nullptr;
      for (const auto& [from, answer] : found->second) {
        // The map is sorted by start time, so the last match is the latest begun. With answers
        // from 0 and from 1450, an ask ending at 1449 gets the first and one ending at 1450 the
        // second.
        if (from <= now) a = &answer;
      }
      if (a == nullptr) return KDB_CLIENT_NOSERVER;
      if (a->status == 0) *report = report_of(*a);
      return a->status;
    };
    p.now_ms = [this] { return now; };
    p.pause = [this](uint32_t ms) {
      EXPECT_GT(ms, 0u);
      now += ms;
      ++pauses;
    };
    return p;
  }

  // Starts away from 0, so a search that took its timeout for a clock time would end too early:
  // 300 ms must run to 1300.
  int64_t now = 1000;
  std::vector<std::string> asked;
  uint32_t longest_wait = 0;
  int pauses = 0;

 private:
  std::map<std::string, std::map<int64_t, Answer>> answers_;
  std::vector<std::string> dead_;
};

Answer leader() { return Answer{0, true, "leader", ""}; }
Answer follower_of(const char* host) { return Answer{0, true, "follower", host}; }
// With replicated false and no role, it can be recognised by replicated alone.
Answer single_server() { return Answer{0, false, "", ""}; }

// Each case searches the list a, b, c. The hosts asked are compared whole and in order, so one ask
// too many fails as well.
TEST(LeaderSearch, FindsTheMemberThatServes) {
  struct Case {
    const char* label;
    std::function<void(FakeSet&)> set_up;
    const char* chosen;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"the first leads", [](FakeSet& s) { s.answer("a", leader()); }, "a", {"a"}},
      {"a follower names the leader, asked next",
       [](FakeSet& s) {
         // b comes next in the list but is skipped, as a has named c.
         s.answer("a", follower_of("c"));
         s.answer("c", leader());
       },
       "c", {"a", "c"}},
      {"a follower names a leader that is not listed",
       [](FakeSet& s) {
         s.answer("a", follower_of("elsewhere"));
         s.answer("elsewhere", leader());
       },
       "elsewhere", {"a", "elsewhere"}},
      {"an unknown name and a dead member are passed over",
       [](FakeSet& s) {
         s.dead("b");
         s.answer("c", leader());
       },
       "c", {"a", "b", "c"}},
      {"a server in no replica set serves everything",
       [](FakeSet& s) {
         // An empty leader name gives nothing to follow, so the search goes on down the list.
         s.answer("a", follower_of(""));
         s.answer("b", single_server());
       },
       "b", {"a", "b"}},
      {"a server too old for replica_status serves everything",
       [](FakeSet& s) { s.answer("a", Answer{KDB_CLIENT_UNSUPPORTED}); }, "a", {"a"}},
      {"a refusal on one member does not stop the search",
       [](FakeSet& s) {
         // The same status ends a search when its round finds no leader; here b still leads.
         s.answer("a", Answer{EACCES});
         s.answer("b", leader());
       },
       "b", {"a", "b"}},
  };
  for (const Case& c : cases) {
    FakeSet set;
    c.set_up(set);
    std::string chosen;
    EXPECT_EQ(find_leader({"a", "b", "c"}, 30000, set.probe(), &chosen), 0) << c.label;
    EXPECT_EQ(chosen, c.chosen) << c.label;
    EXPECT_EQ(set.asked, c.asked) << c.label;
    // Holds although 30000 ms are left: the cap applies to each ask, not to the search.
    EXPECT_LE(set.longest_wait, KDB_CLIENT_PROBE_TIMEOUT_MS) << c.label << ": a dead member waits only so long";
  }
}

TEST(LeaderSearch, AsksAgainWhileAnElectionRuns) {
  FakeSet set;
  set.answer("a", Answer{0, true, "candidate", ""});
  set.answer("b", Answer{0, true, "unavailable", ""});
  // A second answer for b, which replaces the first once the clock reaches 1450.
  set.answer("b", leader(), 1000 + 450);  // elected after 450 ms
  std::string chosen;
  ASSERT_EQ(find_leader({"a", "b"}, 5000, set.probe(), &chosen), 0);
  EXPECT_EQ(chosen, "b");
  EXPECT_GE(set.pauses, 4) << "pauses of KDB_CLIENT_PROBE_PAUSE_MS between rounds";
  // An election just after b was asked costs one more pause and two asks of 1 ms, which is less
  // than two pauses.
  EXPECT_LT(set.now, 1000 + 450 + 2 * KDB_CLIENT_PROBE_PAUSE_MS) << "found at the round after the election";
}

TEST(LeaderSearch, EndsAtTheTimeoutWhenNoneLeads) {
  struct Case {
    const char* label;
    std::function<void(FakeSet&)> set_up;
    uint32_t timeout_ms;
  };
  const Case cases[] = {
      {"nothing answers", [](FakeSet&) {}, 2000},
      {"every member dead", [](FakeSet& s) {
         s.dead("a");
         s.dead("b");
       }, 2500},
      {"followers that name each other",
       [](FakeSet& s) {
         // Following names here goes from a to b and back, so the timeout has to end it.
         s.answer("a", follower_of("b"));
         s.answer("b", follower_of("a"));
       },
       1500},
      {"a follower that names itself", [](FakeSet& s) { s.answer("a", follower_of("a")); }, 1500},
      {"a timeout shorter than one wait", [](FakeSet& s) { s.dead("a"); }, 300},
  };
  for (const Case& c : cases) {
    FakeSet set;
    c.set_up(set);
    // A value of its own shows that a failed search leaves the output alone.
    std::string chosen = "untouched";
    EXPECT_EQ(find_leader({"a", "b"}, c.timeout_ms, set.probe(), &chosen), KDB_CLIENT_NO_LEADER) << c.label;
    EXPECT_EQ(chosen, "untouched") << c.label;
    EXPECT_GE(set.now, 1000 + c.timeout_ms) << c.label << ": it kept asking until the timeout";
    // An ask begun in the last millisecond may end 1 ms late. A dead member's wait must therefore
    // be cut to the time left, or it would overrun.
    EXPECT_LE(set.now, 1000 + c.timeout_ms + 1) << c.label << ": and no longer";
  }
}

// Asking again would not change these: the search ends after one round
// with the first of them.
TEST(LeaderSearch, ALastingRefusalEndsTheSearchAfterOneRound) {
  for (int refusal : {EACCES, EINVAL, KDB_CLIENT_REFUSED, KDB_CLIENT_NOTLS, KDB_CLIENT_TLS}) {
    FakeSet set;
    // The dead member comes first, yet its timeout must not be the result: it may pass, while b's
    // refusal would not. c's refusal comes later in the round and must not replace b's.
    set.dead("a");
    set.answer("b", Answer{refusal});
    set.answer("c", Answer{KDB_CLIENT_REFUSED});
    std::string chosen;
    EXPECT_EQ(find_leader({"a", "b", "c"}, 30000, set.probe(), &chosen), refusal) << refusal;
    EXPECT_EQ(set.asked, (std::vector<std::string>{"a", "b", "c"})) << refusal << ": one round";
  }
  FakeSet set;
  std::string chosen;
  EXPECT_EQ(find_leader({}, 30000, set.probe(), &chosen), KDB_CLIENT_NO_LEADER) << "an empty list";
}

// Blanks around a name go, and an entry of blanks alone gives no name, so the second case yields
// three names from four entries. Colons and brackets stay part of a name, and a null list gives
// the same result as an empty one.
TEST(ReplicaHostList, SplitsAtCommasAndDropsBlanks) {
  struct {
    const char* hosts;
    std::vector<std::string> names;
  } const cases[] = {
      {"db1,db2,db3", {"db1", "db2", "db3"}},
      {" db1 ,\tdb2, , 192.0.2.3 ", {"db1", "db2", "192.0.2.3"}},
      {"[2001:db8::1],db2", {"[2001:db8::1]", "db2"}},
      {"", {}},
      {" , ,", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(replica_host_list(c.hosts), c.names) << (c.hosts ? c.hosts : "null");
}

}  // namespace
}  // namespace kestrune
