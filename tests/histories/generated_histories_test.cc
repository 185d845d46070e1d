// Random histories of a correct store always pass; the same histories with
// one fault put in always fail. The valid histories go through the text
// format (written, then parsed), as the tool reads them.
#include <gtest/gtest.h>

#include "history.h"
#include "history_format.h"
#include "history_generator.h"
#include "list_append_checker.h"
#include "register_checker.h"

namespace kestrune::histories {
namespace {

// Turns generated events into operations, directly or after a round trip through format_history
// and parse_history. A failure is recorded with EXPECT_EQ, which does not stop the test, so the
// caller still gets the operations paired before it.
std::vector<Operation> paired(const std::vector<Event>& generated, bool through_text) {
  std::vector<Event> parsed;
  std::vector<Operation> ops;
  std::string error;
  if (through_text) {
    EXPECT_EQ(parse_history(format_history(generated), 0, "", &parsed, &error), 0) << error;
  }
  EXPECT_EQ(pair_operations(through_text ? parsed : generated, {}, &ops, &error), 0) << error;
  return ops;
}

// Appends to *why a line for each key that is not valid. It never clears *why, so a caller that
// uses the string twice has to.
Verdict registers_verdict(const std::vector<Event>& events, bool through_text, std::string* why) {
  RegisterCheckResult result;
  std::string error;
  EXPECT_EQ(check_registers(paired(events, through_text), {}, &result, &error), 0) << error;
  for (const auto& k : result.keys)
    if (k.verdict != Verdict::kValid) *why += k.key + ": " + k.explanation + "\n";
  return result.verdict;
}

ListCheckResult lists_result(const std::vector<Event>& events, bool through_text, bool realtime,
                             IsolationLevel level = IsolationLevel::kSerializable) {
  ListCheckOptions options;
  options.level = level;
  options.realtime = realtime;
  ListCheckResult result;
  std::string error;
  EXPECT_EQ(check_lists(paired(events, through_text), options, &result, &error), 0) << error;
  return result;
}

std::string anomalies_text(const ListCheckResult& r) {
  std::string out;
  for (const auto& a : r.anomalies) out += a.name + ": " + a.explanation + "\n";
  return out;
}

// Derives the settings from the seed alone, so the seed in a failure message is enough to get them
// back. Seed 7 gives 2 + 7 % 9 = 9 processes, 1 + 7 % 3 = 2 keys and an info rate of 0.02 * (7 %
// 6) = 0.02.
GeneratorOptions options_for(uint64_t seed, size_t operations) {
  GeneratorOptions o;
  o.seed = seed;
  o.operations = operations;
  o.processes = 2 + seed % 9;     // 2 to 10
  o.keys = 1 + seed % 3;
  o.info_rate = 0.02 * static_cast<double>(seed % 6);  // 0 to 10%
  o.fail_rate = 0.05;
  return o;
}

TEST(GeneratedHistories, LinearizableRegistersPassAndAStaleReadFails) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    std::vector<Event> events = generate_register_history(options_for(seed, 400));
    std::string why;
    EXPECT_EQ(registers_verdict(events, true, &why), Verdict::kValid) << "seed " << seed << "\n" << why;
    // The fault goes into the same events that have just passed, so it alone accounts for the
    // change of verdict. ASSERT ends the test when no fault could be put in, since the check below
    // would then mean nothing.
    ASSERT_TRUE(inject_stale_read(&events, seed)) << "seed " << seed;
    why.clear();
    EXPECT_EQ(registers_verdict(events, false, &why), Verdict::kInvalid) << "seed " << seed;
  }
}

TEST(GeneratedHistories, OneLongKeyWithTenProcesses) {
  // Seed 7 would give 9 processes, 2 keys and a 2% info rate. The lines below override all three,
  // so that one key takes the whole load.
  GeneratorOptions o = options_for(7, 3000);
  o.processes = 10;
  o.keys = 1;
  o.info_rate = 0.05;
  std::string why;
  EXPECT_EQ(registers_verdict(generate_register_history(o), false, &why), Verdict::kValid) << why;
}

TEST(GeneratedHistories, SerializableListsPassAndALostAppendOrAStaleReadFails) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    const std::vector<Event> valid = generate_list_history(options_for(seed, 300));
    const ListCheckResult clean = lists_result(valid, true, true);
    EXPECT_EQ(clean.verdict, Verdict::kValid) << "seed " << seed << "\n" << anomalies_text(clean);

    // Each fault goes into its own copy of the valid history, so neither check can pass because of
    // the other's fault.
    std::vector<Event> lost = valid;
    ASSERT_TRUE(inject_lost_append(&lost, seed)) << "seed " << seed;
    // Real time is off here: the lost append has to be found from the lists alone, and under its
    // own name, not just as some invalid verdict.
    const ListCheckResult dropped = lists_result(lost, false, false);
    EXPECT_EQ(dropped.verdict, Verdict::kInvalid) << "seed " << seed;
    EXPECT_NE(anomalies_text(dropped).find("lost-write"), std::string::npos) << "seed " << seed;

    std::vector<Event> stale = valid;
    ASSERT_TRUE(inject_stale_list_read(&stale, seed)) << "seed " << seed;
    // A stale read can still fit a serial order that ignores the clock, so this check needs real
    // time on.
    const ListCheckResult strict = lists_result(stale, false, true);
    EXPECT_EQ(strict.verdict, Verdict::kInvalid) << "seed " << seed;
  }
}

TEST(GeneratedHistories, SnapshotIsolatedListsPassAtSnapshotAndShowWriteSkewAtSerializable) {
  size_t with_write_skew = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    GeneratorOptions o = options_for(seed, 300);
    o.snapshot_isolation = true;
    const std::vector<Event> events = generate_list_history(o);
    const ListCheckResult snapshot = lists_result(events, false, true, IsolationLevel::kSnapshot);
    EXPECT_EQ(snapshot.verdict, Verdict::kValid) << "seed " << seed << "\n" << anomalies_text(snapshot);
    const ListCheckResult serializable = lists_result(events, false, true, IsolationLevel::kSerializable);
    // Snapshot isolation rules out cycles with fewer than two rw edges, so an anomaly of any other
    // name here means that the generator or the checker is wrong.
    for (const auto& a : serializable.anomalies)
      EXPECT_TRUE(a.name == "G2" || a.name == "G2-realtime") << "seed " << seed << "\n" << a.name << ": " << a.explanation;
    // A single seed may happen to produce no write skew, so the test counts over all 20 and asks
    // for at least one.
    if (serializable.verdict == Verdict::kInvalid) ++with_write_skew;
  }
  // Write skew is common under snapshot isolation: the checker must see it.
  EXPECT_GT(with_write_skew, 0u);
}

}  // namespace
}  // namespace kestrune::histories
