// Register linearizability: small histories, each with the verdict it must
// get, and what a violation's explanation shows.
#include <gtest/gtest.h>

#include <cerrno>

#include "history.h"
#include "history_format.h"
#include "register_checker.h"

namespace kestrune::histories {
namespace {

// Judges small register histories written as text and compares the verdicts with expected ones.
// Text goes through parse_history, then pair_operations, then check_registers, and the result
// comes back by value, so the tests share no state. The three calls must succeed for the result to
// mean anything: a failure marks the test failed but does not stop it, and the result can then
// still hold its default, kValid with no keys. The test of a refused history therefore makes the
// same calls itself. The default step limit is a tenth of the checker's own.
RegisterCheckResult check(const std::string& text, uint64_t step_limit = 1'000'000) {
  std::vector<Event> events;
  std::vector<Operation> ops;
  std::string error;
  RegisterCheckResult result;
  // EXPECT rather than ASSERT, since googletest's ASSERT macros return without a value and so
  // cannot stand in a function that returns a result.
  EXPECT_EQ(parse_history(text, 0, "", &events, &error), 0) << error;
  EXPECT_EQ(pair_operations(events, {}, &ops, &error), 0) << error;
  RegisterCheckOptions options;
  options.step_limit = step_limit;
  EXPECT_EQ(check_registers(ops, options, &result, &error), 0) << error;
  return result;
}

// Comparing names instead of the enum values makes a failed expectation print "valid" or
// "invalid", as googletest has no readable form for an enum class without a printer.
std::string verdict_name(Verdict v) {
  return v == Verdict::kValid ? "valid" : v == Verdict::kInvalid ? "invalid" : "unknown";
}

// A history line gives the process, the time, the stage, the operation and the key, then the
// values. A cas names the expected value before the new one: after cas x 1 2 the register holds 2.
TEST(RegisterChecker, EachHistoryGetsItsVerdict) {
  struct Case {
    const char* label;
    const char* history;
    Verdict verdict;
  };
  // In the case of the unfinished write, the write of 2 starts at 30 and is first seen by the read
  // that ends at 80, so it must take effect by 80. The search first places it right after the
  // write of 1, finds that the read of 1 ending at 60 no longer fits, and backs up to place that
  // read first. In the info cas case no operation saw 2 or 4, so both unfinished compare-and-sets
  // are left out before the search starts.
  const Case cases[] = {
      {"sequential", "1 10 invoke write x 1\n1 20 ok write x 1\n1 30 invoke cas x 1 2\n1 40 ok cas x 1 2\n"
                     "2 50 invoke read x\n2 60 ok read x 2\n",
       Verdict::kValid},
      {"absent before any write", "1 10 invoke read x\n1 20 ok read x absent\n", Verdict::kValid},
      {"concurrent reads see the write at different points",
       "1 10 invoke write x 1\n2 11 invoke read x\n3 12 invoke read x\n2 20 ok read x absent\n3 21 ok read x 1\n"
       "1 30 ok write x 1\n",
       Verdict::kValid},
      {"reads order the concurrent writes the other way than their completions",
       "1 10 invoke write x 1\n2 11 invoke write x 2\n1 20 ok write x 1\n2 21 ok write x 2\n3 30 invoke read x\n"
       "3 40 ok read x 2\n",
       Verdict::kValid},
      {"valid only because an info write took effect",
       "1 10 invoke write x 1\n1 20 ok write x 1\n2 30 invoke write x 2\n2 40 info write x 2\n3 50 invoke read x\n"
       "3 60 ok read x 2\n",
       Verdict::kValid},
      {"an unfinished write takes effect long after its invoke",
       "1 10 invoke write x 1\n1 20 ok write x 1\n2 30 invoke write x 2\n3 50 invoke read x\n3 60 ok read x 1\n"
       "3 70 invoke read x\n3 80 ok read x 2\n",
       Verdict::kValid},
      {"valid only because an info cas never took effect",
       "1 10 invoke write x 1\n1 20 ok write x 1\n2 30 invoke cas x 1 2\n2 35 info cas x 1 2\n3 40 invoke read x\n"
       "3 50 ok read x 1\n3 60 invoke cas x 1 3\n3 70 ok cas x 1 3\n3 80 invoke read x\n3 90 ok read x 3\n"
       "4 100 invoke read x\n4 110 ok read x 3\n5 120 invoke cas x 2 4\n",
       Verdict::kValid},
      {"a failed write never took effect",
       "1 10 invoke write x 1\n1 20 ok write x 1\n2 30 invoke write x 2\n2 40 fail write x 2\n3 50 invoke read x\n"
       "3 60 ok read x 1\n",
       Verdict::kValid},
      {"a failed write that was read", "1 10 invoke write x 1\n1 20 fail write x 1\n2 30 invoke read x\n2 40 ok read x 1\n",
       Verdict::kInvalid},
      {"stale read",
       "1 10 invoke write x 1\n1 20 ok write x 1\n1 30 invoke write x 2\n1 40 ok write x 2\n2 50 invoke read x\n"
       "2 60 ok read x 1\n",
       Verdict::kInvalid},
      {"lost write: read absent after an acknowledged write",
       "1 10 invoke write x 1\n1 20 ok write x 1\n2 30 invoke read x\n2 40 ok read x absent\n", Verdict::kInvalid},
      {"reads disagree on the order of two writes",
       "1 10 invoke write x 1\n2 10 invoke write x 2\n1 20 ok write x 1\n2 20 ok write x 2\n3 30 invoke read x\n"
       "3 40 ok read x 1\n3 50 invoke read x\n3 60 ok read x 2\n4 70 invoke read x\n4 80 ok read x 1\n",
       Verdict::kInvalid},
      {"cas succeeded twice on the same expected value",
       "1 10 invoke write x 1\n1 20 ok write x 1\n2 30 invoke cas x 1 2\n3 31 invoke cas x 1 3\n2 40 ok cas x 1 2\n"
       "3 41 ok cas x 1 3\n",
       Verdict::kInvalid},
      {"a cas on an absent key", "1 10 invoke cas x 1 2\n1 20 ok cas x 1 2\n", Verdict::kInvalid},
      {"a read of a value nobody wrote", "1 10 invoke read x\n1 20 ok read x 7\n", Verdict::kInvalid},
      {"touching in time counts as concurrent",
       "1 10 invoke write x 1\n1 20 ok write x 1\n2 20 invoke read x\n2 30 ok read x absent\n", Verdict::kValid},
  };
  for (const Case& c : cases) {
    // These histories use the key x alone, so the overall verdict is that key's verdict.
    const RegisterCheckResult r = check(c.history);
    EXPECT_EQ(verdict_name(r.verdict), verdict_name(c.verdict)) << c.label;
  }
}

TEST(RegisterChecker, KeysAreCheckedAloneAndAViolationIsExplained) {
  // On y, the writes of 5 and 6 are both over by 40, so neither read of 5 can follow them. Process
  // 2's read ends at 60 and is what blocks the search. Process 3's read lasts until 2000, so it is
  // still open then and must be listed separately.
  const RegisterCheckResult r = check(
      "1 10 invoke write x 1\n2 11 invoke write y 5\n1 20 ok write x 1\n2 21 ok write y 5\n"
      "1 30 invoke write y 6\n1 40 ok write y 6\n3 45 invoke read y\n2 50 invoke read y\n2 60 ok read y 5\n"
      "4 70 invoke read x\n4 80 ok read x 1\n3 2000 ok read y 5\n");
  EXPECT_EQ(r.verdict, Verdict::kInvalid);
  // The checks below index the keys, so a wrong count has to end the test here. Keys come from a
  // sorted map, which puts x before y.
  ASSERT_EQ(r.keys.size(), 2u);
  EXPECT_EQ(r.keys[0].key, "x");
  EXPECT_EQ(r.keys[0].verdict, Verdict::kValid);
  EXPECT_EQ(r.keys[1].key, "y");
  EXPECT_EQ(r.keys[1].verdict, Verdict::kInvalid);
  const std::string& why = r.keys[1].explanation;
  // The furthest the search got (y holds 6 after write y 6), the read that
  // cannot take effect, and the read left open then.
  EXPECT_NE(why.find("holds 6"), std::string::npos) << why;
  EXPECT_NE(why.find("write y 6 by process 1, invoked at 30 ns, ok at 40 ns (line 5)"), std::string::npos) << why;
  EXPECT_NE(why.find("cannot take effect before it completed:\n      read y 5 by process 2, invoked at 50 ns, ok at "
                     "60 ns (line 8)"),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("open then:\n      read y 5 by process 3, invoked at 45 ns, ok at 2000 ns (line 7)"),
            std::string::npos)
      << why;
}

TEST(RegisterChecker, AHistoryTooHardForTheStepLimitIsUnknown) {
  // Ten concurrent writes, then a read of the one the search tries first:
  // it has to back out of many orders before it finds one that works.
  std::string history;
  for (int p = 0; p < 10; ++p) history += std::to_string(p) + " 10 invoke write x " + std::to_string(p) + "\n";
  for (int p = 0; p < 10; ++p) history += std::to_string(p) + " 20 ok write x " + std::to_string(p) + "\n";
  history += "20 30 invoke read x\n20 40 ok read x 0\n";
  // A step places at most one operation, so five steps cannot place all eleven and the sixth goes
  // over the limit.
  const RegisterCheckResult limited = check(history, 5);
  EXPECT_EQ(limited.verdict, Verdict::kUnknown);
  EXPECT_NE(limited.keys[0].explanation.find("unknown: search limit (5 steps)"), std::string::npos);
  // The default limit is enough because configurations are remembered: ten writes give at most 10
  // x 512 = 5120 pairs of placed writes and last value, against 3,628,800 orders.
  EXPECT_EQ(check(history).verdict, Verdict::kValid);
}

TEST(RegisterChecker, RefusesAListHistory) {
  std::vector<Event> events;
  std::vector<Operation> ops;
  std::string error;
  // An invoke without a completion is enough, because the kind of an operation is looked at before
  // its outcome. If parsing failed, there would be no operations and the checker would return 0.
  ASSERT_EQ(parse_history("1 10 invoke txn read x\n", 0, "", &events, &error), 0);
  ASSERT_EQ(pair_operations(events, {}, &ops, &error), 0);
  RegisterCheckResult result;
  EXPECT_EQ(check_registers(ops, {}, &result, &error), EINVAL);
  EXPECT_NE(error.find("check it as a list history"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestrune::histories
