// List-append analysis: small histories, each with the anomalies it must
// show (or none), at the level and real-time setting it is checked under.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "history.h"
#include "history_format.h"
#include "list_append_checker.h"

namespace kestrune::histories {
namespace {

// Runs history text through parsing, pairing and checking. It uses EXPECT and not ASSERT because
// gtest's ASSERT macros return without a value and so cannot stand in a function that returns a
// result; a failed step is recorded with its error text and the run goes on.
ListCheckResult check(const std::string& text, IsolationLevel level, bool realtime) {
  std::vector<Event> events;
  std::vector<Operation> ops;
  std::string error;
  ListCheckResult result;
  EXPECT_EQ(parse_history(text, 0, "", &events, &error), 0) << error;
  EXPECT_EQ(pair_operations(events, {}, &ops, &error), 0) << error;
  ListCheckOptions options;
  options.level = level;
  options.realtime = realtime;
  EXPECT_EQ(check_lists(ops, options, &result, &error), 0) << error;
  return result;
}

// Reduces the anomalies to their distinct names in sorted order, so a history that shows one
// anomaly several times still gives one name. In byte order "G-single" comes before "G2(allowed)",
// the order a row of the table must use.
std::string names_of(const ListCheckResult& r) {
  std::set<std::string> names;
  for (const auto& a : r.anomalies) names.insert(a.name + (a.forbidden ? "" : "(allowed)"));
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// A transaction of process P from time A to B, in one line pair: "P A B ok MICRO..."
std::string txn(int process, int from, int to, const std::string& outcome, const std::string& invoked,
                const std::string& completed) {
  // The two lines come out next to each other, so this suits only a transaction that nothing
  // overlaps; overlapping ones are written out event by event. The arguments 1, 10, 20, "ok" with
  // "append x 1" twice give "1 10 invoke txn append x 1" and then "1 20 ok txn append x 1".
  return std::to_string(process) + " " + std::to_string(from) + " invoke txn " + invoked + "\n" +
         std::to_string(process) + " " + std::to_string(to) + " " + outcome + " txn " + completed + "\n";
}

constexpr auto kSnapshot = IsolationLevel::kSnapshot;
constexpr auto kSerializable = IsolationLevel::kSerializable;

// Each row states the exact set of names, so the checker fails a row by reporting too much as well
// as by missing something. Several rows come in pairs that differ in one respect, which pins down
// what makes the anomaly appear.
TEST(ListAppendChecker, EachHistoryShowsItsAnomalies) {
  struct Case {
    const char* label;
    std::string history;  // events in time order
    IsolationLevel level;
    // The stale-read history is checked both ways. The append is acknowledged at 20 and the read
    // of [] begins at 30, which gives an rw edge from reader to writer. Without real time that is
    // no cycle; with it, the rt edge from writer to reader closes one with a single rw. It is no
    // lost write, since the read at 50 has the element.
    bool realtime;
    // An empty string means that nothing at all may be reported, not even an allowed anomaly.
    const char* anomalies;  // the names found, sorted; "(allowed)" marks one the level allows
    // Stated apart from the names because an allowed anomaly is still listed: write skew under
    // snapshot isolation shows "G2(allowed)" and yet is kValid.
    Verdict verdict;
  };
  // In the G0 rows the last reads give x the order [1 2] and y the order [2 1], so ww edges run
  // from process 1's transaction to process 2's on x and back on y. In the lost-write row element
  // 1 is acknowledged at 20 and both later reads, at 50 and 70, return [2]. The row for a read
  // begun at 15 is its counterpart: the acknowledgement comes at 20, so the read may miss the
  // element.
  const Case cases[] = {
      {"serial appends and reads",
       txn(1, 10, 20, "ok", "append x 1; read x", "append x 1; read x [1]") +
           txn(1, 30, 40, "ok", "append x 2; append y 3", "append x 2; append y 3") +
           txn(2, 50, 60, "ok", "read x; read y", "read x [1 2]; read y [3]"),
       kSerializable, true, "", Verdict::kValid},
      {"concurrent transactions ordered either way",
       "1 10 invoke txn append x 1\n2 11 invoke txn append x 2\n3 12 invoke txn read x\n"
       "3 20 ok txn read x [2]\n1 21 ok txn append x 1\n2 22 ok txn append x 2\n" +
           txn(3, 30, 40, "ok", "read x", "read x [2 1]"),
       kSerializable, true, "", Verdict::kValid},
      {"an info transaction a read saw committed",
       txn(1, 10, 20, "info", "append x 1; append y 2", "append x 1; append y 2") +
           txn(2, 30, 40, "ok", "read x; read y", "read x [1]; read y [2]"),
       kSerializable, true, "", Verdict::kValid},
      {"an info transaction nobody saw is no lost write",
       txn(1, 10, 20, "info", "append x 1", "append x 1") + txn(2, 30, 40, "ok", "read x", "read x []"),
       kSerializable, true, "", Verdict::kValid},
      {"a read that began before the append was acknowledged may miss it",
       "1 10 invoke txn append x 1\n2 15 invoke txn read x\n1 20 ok txn append x 1\n2 30 ok txn read x []\n",
       kSerializable, true, "", Verdict::kValid},
      {"G0: writes to two keys in opposite orders",
       "1 10 invoke txn append x 1; append y 1\n2 11 invoke txn append x 2; append y 2\n"
       "1 20 ok txn append x 1; append y 1\n2 21 ok txn append x 2; append y 2\n" +
           txn(3, 30, 40, "ok", "read x; read y", "read x [1 2]; read y [2 1]"),
       kSnapshot, false, "G0", Verdict::kInvalid},
      {"G0 through an info transaction that a read saw",
       "1 10 invoke txn append x 1; append y 1\n2 11 invoke txn append x 2; append y 2\n"
       "1 20 info txn append x 1; append y 1\n2 21 ok txn append x 2; append y 2\n" +
           txn(3, 30, 40, "ok", "read x; read y", "read x [1 2]; read y [2 1]"),
       kSnapshot, false, "G0", Verdict::kInvalid},
      {"G1a: a read saw a failed append",
       txn(1, 10, 20, "fail", "append x 1", "append x 1") + txn(2, 30, 40, "ok", "read x", "read x [1]"), kSnapshot,
       false, "G1a", Verdict::kInvalid},
      {"G1b: a read saw an intermediate state",
       txn(1, 10, 20, "ok", "append x 1; append x 2", "append x 1; append x 2") +
           txn(2, 30, 40, "ok", "read x", "read x [1]") + txn(2, 50, 60, "ok", "read x", "read x [1 2]"),
       kSnapshot, false, "G1b", Verdict::kInvalid},
      {"G1c: each read the other's append",
       "1 10 invoke txn append x 1; read y\n2 11 invoke txn append y 2; read x\n"
       "1 20 ok txn append x 1; read y [2]\n2 21 ok txn append y 2; read x [1]\n",
       kSnapshot, false, "G1c", Verdict::kInvalid},
      {"G-single: read skew",
       "1 10 invoke txn read x; read y\n2 11 invoke txn append x 5; append y 6\n2 20 ok txn append x 5; append y 6\n"
       "1 21 ok txn read x []; read y [6]\n",
       kSnapshot, false, "G-single", Verdict::kInvalid},
      {"G2: write skew, allowed under snapshot isolation",
       "1 10 invoke txn read x; read y; append x 1\n2 11 invoke txn read x; read y; append y 2\n"
       "1 20 ok txn read x []; read y []; append x 1\n2 21 ok txn read x []; read y []; append y 2\n",
       kSnapshot, false, "G2(allowed)", Verdict::kValid},
      {"G2: write skew, forbidden when serializable",
       "1 10 invoke txn read x; read y; append x 1\n2 11 invoke txn read x; read y; append y 2\n"
       "1 20 ok txn read x []; read y []; append x 1\n2 21 ok txn read x []; read y []; append y 2\n",
       kSerializable, false, "G2", Verdict::kInvalid},
      {"G-single beside a write skew in the same component",
       "1 10 invoke txn read x; read y; append x 1\n2 11 invoke txn read x; read y; append y 2; append z 3\n"
       "3 12 invoke txn read z; read y\n"
       "1 20 ok txn read x []; read y []; append x 1\n2 21 ok txn read x []; read y []; append y 2; append z 3\n"
       "3 30 ok txn read z []; read y [2]\n",
       kSnapshot, false, "G-single G2(allowed)", Verdict::kInvalid},
      {"duplicate elements",
       txn(1, 10, 20, "ok", "append x 1", "append x 1") + txn(2, 30, 40, "ok", "read x", "read x [1 1]"), kSnapshot,
       false, "duplicate-elements", Verdict::kInvalid},
      {"an element nobody appended",
       txn(1, 10, 20, "ok", "append x 1", "append x 1") + txn(2, 30, 40, "ok", "read x", "read x [1 9]"), kSnapshot,
       false, "phantom-element", Verdict::kInvalid},
      {"incompatible orders",
       "1 10 invoke txn append x 1\n2 11 invoke txn append x 2\n1 20 ok txn append x 1\n2 21 ok txn append x 2\n" +
           txn(3, 30, 40, "ok", "read x", "read x [1 2]") + txn(4, 50, 60, "ok", "read x", "read x [2 1]"),
       kSnapshot, false, "incompatible-order", Verdict::kInvalid},
      {"lost write: acknowledged, and missing from every later read",
       txn(1, 10, 20, "ok", "append x 1", "append x 1") + txn(2, 30, 40, "ok", "append x 2", "append x 2") +
           txn(3, 50, 60, "ok", "read x", "read x [2]") + txn(4, 70, 80, "ok", "read x", "read x [2]"),
       kSnapshot, false, "lost-write", Verdict::kInvalid},
      {"stale read: allowed without real-time order",
       txn(1, 10, 20, "ok", "append x 1", "append x 1") + txn(2, 30, 40, "ok", "read x", "read x []") +
           txn(3, 50, 60, "ok", "read x", "read x [1]"),
       kSerializable, false, "", Verdict::kValid},
      {"stale read: forbidden with real-time order",
       txn(1, 10, 20, "ok", "append x 1", "append x 1") + txn(2, 30, 40, "ok", "read x", "read x []") +
           txn(3, 50, 60, "ok", "read x", "read x [1]"),
       kSnapshot, true, "G-single-realtime", Verdict::kInvalid},
      {"real time: a later transaction's write ordered first",
       txn(1, 10, 20, "ok", "append x 1", "append x 1") + txn(2, 30, 40, "ok", "append x 2", "append x 2") +
           txn(3, 50, 60, "ok", "read x", "read x [2 1]"),
       kSnapshot, true, "G0-realtime", Verdict::kInvalid},
  };
  // The row with G-single beside a write skew guards against stopping at the first cycle of a
  // component. Process 3 reads z empty, an rw edge to process 2, and reads y up to 2, a wr edge
  // back: a G-single. Processes 1 and 2 each miss the other's append, two rw edges: a G2. Both
  // must be named.
  for (const Case& c : cases) {
    const ListCheckResult r = check(c.history, c.level, c.realtime);
    // The label identifies the row in a failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(names_of(r), c.anomalies) << c.label;
    EXPECT_EQ(r.verdict, c.verdict) << c.label;
  }
}

// Uses the read-skew history of the table above, but looks at the wording of the explanation: the
// transactions with their times, then the reason for each edge.
TEST(ListAppendChecker, ACycleIsExplainedEdgeByEdge) {
  const ListCheckResult r = check(
      "1 10 invoke txn read x; read y\n2 11 invoke txn append x 5; append y 6\n2 20 ok txn append x 5; append y 6\n"
      "1 21 ok txn read x []; read y [6]\n",
      kSnapshot, false);
  // ASSERT, because the next line takes the first anomaly and must not run on an empty list.
  ASSERT_EQ(r.anomalies.size(), 1u);
  const std::string& why = r.anomalies[0].explanation;
  EXPECT_NE(why.find("a cycle of 2 transactions"), std::string::npos) << why;
  EXPECT_NE(why.find("T0 txn read x []; read y [6] by process 1, invoked at 10 ns, ok at 21 ns (line 1)"),
            std::string::npos)
      << why;
  // No read returned 5, so x's version order is empty and the edge comes from the rule for unseen
  // appends; the reader's version had no last element, hence "empty".
  EXPECT_NE(why.find("T0 -rw-> T1: T0 read x empty, and T1 appended 5 after that"), std::string::npos) << why;
  // Here y's order is [6] and the read reaches its end, so the dependency runs the other way, from
  // the writer to the reader.
  EXPECT_NE(why.find("T1 -wr-> T0: T0 read y up to 6, which T1 appended"), std::string::npos) << why;
  // Both transactions completed ok, so both count as committed although they form a cycle.
  EXPECT_EQ(r.committed, 2u);
}

// Covers the two inputs the analysis refuses outright instead of reporting an anomaly.
TEST(ListAppendChecker, RefusesRegisterOperationsAndElementsAppendedTwice) {
  struct Case {
    const char* label;
    const char* history;
    const char* message;
  };
  // The operations here are invoked and never completed. That is enough to be refused, as the
  // append index takes in transactions whatever their outcome.
  const Case cases[] = {
      {"register", "1 10 invoke read x\n", "check it as a register history"},
      {"twice", "1 10 invoke txn append x 1\n2 11 invoke txn append x 1\n", "element 1 is appended to x twice"},
  };
  for (const Case& c : cases) {
    std::vector<Event> events;
    std::vector<Operation> ops;
    std::string error;
    // Parsing and pairing must succeed first, so that the refusal is known to come from
    // check_lists.
    ASSERT_EQ(parse_history(c.history, 0, "", &events, &error), 0);
    ASSERT_EQ(pair_operations(events, {}, &ops, &error), 0);
    ListCheckResult result;
    EXPECT_EQ(check_lists(ops, {}, &result, &error), EINVAL) << c.label;
    // Only a fragment of the message is matched, leaving the process, time and transaction details
    // around it free to change.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.label << ": " << error;
  }
}

}  // namespace
}  // namespace kestrune::histories
