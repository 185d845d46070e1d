// The history format: what the writer writes the parser reads back, bad
// lines are refused with their line and what is wrong, and operations pair
// up with their completions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "history.h"
#include "history_format.h"

namespace kestrune::histories {
namespace {

// Compares in both directions: the text is parsed and formatted back, which must give the same
// bytes, and then single fields are checked so that a detail lost equally by parser and writer
// would still show. The sample covers register reads, writes and cas, a nemesis line,
// transactions, keys with ":", "_" and ".", and the completions ok, fail and info.
TEST(HistoryFormat, WhatTheWriterWritesParsesBackUnchanged) {
  const std::string text =
      "1 100 invoke write x 5\n"
      "2 110 invoke read x\n"
      "3 120 invoke cas x:1 5 -6\n"
      "1 190 ok write x 5\n"
      "2 200 ok read x 5\n"
      "3 210 fail cas x:1 5 -6\n"
      "nemesis 215 info kill n1 (SIGKILL)\n"
      "2 220 invoke read y\n"
      "2 230 ok read y absent\n"
      "4 300 invoke txn append k_2 7; read k_2; read k.3\n"
      "4 400 ok txn append k_2 7; read k_2 [3 7]; read k.3 []\n"
      "5 410 invoke txn read k_2\n"
      "5 420 info txn read k_2\n";
  std::vector<Event> events;
  std::string error;
  ASSERT_EQ(parse_history(text, 0, "", &events, &error), 0) << error;
  EXPECT_EQ(format_history(events), text);
  ASSERT_EQ(events.size(), 13u);
  EXPECT_TRUE(events[6].nemesis);
  EXPECT_EQ(events[6].note, "kill n1 (SIGKILL)");
  EXPECT_EQ(events[10].op.micro[1].seen, (std::vector<int64_t>{3, 7}));
  // A read that saw an empty list, "read k.3 []", has a result; the same read in the invoke line
  // has none. has_result is what tells the two apart, since seen is empty in both.
  EXPECT_TRUE(events[10].op.micro[2].has_result);
  EXPECT_FALSE(events[9].op.micro[1].has_result);

  std::vector<Operation> ops;
  ASSERT_EQ(pair_operations(events, {}, &ops, &error), 0) << error;
  // The thirteen events hold six invokes: process 2 invokes twice, and the nemesis line is no
  // operation. Operations come in invoke order, so ops[2] is the cas of process 3 and ops[5] the
  // transaction of process 5.
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[0].outcome, Outcome::kOk);
  EXPECT_EQ(ops[2].outcome, Outcome::kFail);
  EXPECT_EQ(ops[5].outcome, Outcome::kInfo);
  // The info line carries time 420, but the operation still counts as never completed: info leaves
  // open whether and when it takes effect, so 420 must not bound it.
  EXPECT_EQ(ops[5].complete_time, kNeverCompleted);
  const HistorySummary s = summarize(events, ops);
  EXPECT_EQ(s.operations, 6u);
  EXPECT_EQ(s.processes, 5u);
  // The keys are x, x:1, y, k_2 and k.3, so register keys and those inside transactions are
  // counted together. The time span below is 420 - 100 = 320.
  EXPECT_EQ(s.keys, 5u);
  EXPECT_EQ(s.ok, 4u);
  EXPECT_EQ(s.fail, 1u);
  EXPECT_EQ(s.info, 1u);
  EXPECT_EQ(s.nemesis_events, 1u);
  EXPECT_EQ(s.last_time - s.first_time, 320);
}

TEST(HistoryFormat, CommentsBlankLinesAndAnOpenInvokeAtTheEnd) {
  std::vector<Event> events;
  std::vector<Operation> ops;
  std::string error;
  ASSERT_EQ(parse_history("# a comment\n\n   \n  # another\n1 5 invoke write x 1", 0, "", &events, &error), 0)
      << error;
  ASSERT_EQ(pair_operations(events, {}, &ops, &error), 0) << error;
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].outcome, Outcome::kInfo);
  EXPECT_EQ(ops[0].invoke_line, 5u);
}

TEST(HistoryFormat, BadLinesAreRefusedWithTheirLineAndWhatIsWrong) {
  struct Case {
    const char* label;
    const char* text;
    const char* message;
  };
  // Inputs named "h" get the prefix "h:N:", which some messages include to pin the line number.
  // Where a bad line follows a good one, as in "process" and "time goes back", the number must be
  // 2. "value too big" has twenty digits, more than an int64_t can hold, and must be refused
  // instead of wrapping or being clamped.
  const Case cases[] = {
      {"too short", "1 100\n", "h:1: expected PROCESS TIME TYPE OPERATION"},
      {"process", "1 100 invoke write x 1\np 110 ok write x 1\n", "h:2: process \"p\" is not"},
      {"negative process", "-1 100 invoke read x\n", "process \"-1\""},
      {"time", "1 1e3 invoke read x\n", "time \"1e3\" is not an integer"},
      {"time goes back", "1 100 invoke read x\n2 90 invoke read x\n", "h:2: time 90 is before the previous event's 100"},
      {"type", "1 100 start read x\n", "event type \"start\""},
      {"operation", "1 100 invoke delete x\n", "unknown operation \"delete\""},
      {"key", "1 100 invoke read x/y\n", "\"x/y\" is not a key"},
      {"value", "1 100 invoke write x five\n", "the value written \"five\" is not an integer"},
      {"value too big", "1 100 invoke write x 99999999999999999999\n", "is not an integer"},
      {"missing value", "1 100 invoke write x\n", "the value written is missing"},
      {"cas new value", "1 100 invoke cas x 1\n", "the new value is missing"},
      {"trailing words", "1 100 invoke write x 1 2\n", "unexpected \"2\" after the operation"},
      {"micro-op", "1 100 invoke txn append x 1; delete x\n", "unknown micro-operation \"delete\""},
      {"no separator", "1 100 invoke txn append x 1 read x\n", "expected \";\" between micro-operations"},
      {"unclosed list", "1 100 ok txn read x [1 2\n", "missing its \"]\""},
      {"list element", "1 100 ok txn read x [1 b]\n", "element \"b\" is not an integer"},
      {"empty micro-op", "1 100 invoke txn append x 1;\n", "a micro-operation is missing"},
  };
  for (const Case& c : cases) {
    std::vector<Event> events;
    std::string error;
    EXPECT_EQ(parse_history(c.text, 0, "h", &events, &error), EINVAL) << c.label;
    // Looks for a fragment only, so the rest of the message can be reworded without touching the
    // table.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.label << ": " << error;
  }
}

TEST(HistoryFormat, CompletionsMustMatchAnOpenInvoke) {
  struct Case {
    const char* label;
    const char* text;
    const char* message;
  };
  // Each text is well formed line by line, so the parser accepts it and the refusal has to come
  // from pair_operations. A completion must repeat its invocation's operation, key and arguments,
  // adding only results; an ok read, alone or in a transaction, must add one.
  const Case cases[] = {
      {"never invoked", "1 100 ok write x 1\n", "line 1: process 1 completes \"write x 1\" that it never invoked"},
      {"twice open", "1 100 invoke write x 1\n1 110 invoke read x\n",
       "line 2: process 1 invokes \"read x\" while its \"write x 1\" from line 1 is still open"},
      {"other value", "1 100 invoke write x 1\n1 110 ok write x 2\n", "completes \"write x 2\" but invoked \"write x 1\""},
      {"other key", "1 100 invoke read x\n1 110 ok read y 1\n", "but invoked \"read x\""},
      {"other cas", "1 100 invoke cas x 1 2\n1 110 fail cas x 1 3\n", "but invoked"},
      {"other micro-ops", "1 100 invoke txn append x 1\n1 110 ok txn append x 1; read x [1]\n", "but invoked"},
      {"ok read without result", "1 100 invoke read x\n1 110 ok read x\n", "an ok read must say what it saw"},
      {"ok txn read without result", "1 100 invoke txn read x\n1 110 ok txn read x\n", "an ok read must say"},
  };
  for (const Case& c : cases) {
    std::vector<Event> events;
    std::vector<Operation> ops;
    std::string error;
    ASSERT_EQ(parse_history(c.text, 0, "", &events, &error), 0) << c.label << ": " << error;
    EXPECT_EQ(pair_operations(events, {}, &ops, &error), EINVAL) << c.label;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.label << ": " << error;
  }
  // After an info completion the process may go on.
  std::vector<Event> events;
  std::vector<Operation> ops;
  std::string error;
  // The info at time 2 frees process 1, so its invoke at time 3 is not "twice open". The failed
  // read at time 4 gives no result, which only an ok read needs.
  ASSERT_EQ(parse_history("1 1 invoke write x 1\n1 2 info write x 1\n1 3 invoke read x\n1 4 fail read x\n", 0, "",
                          &events, &error),
            0);
  EXPECT_EQ(pair_operations(events, {}, &ops, &error), 0) << error;
}

// Gives each test a fresh directory and removes it afterwards. Files must be made through write(),
// which records them for TearDown: rmdir removes only an empty directory.
class HistoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it made.
    char pattern[] = "/tmp/history_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& p : written_) unlink(p.c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path) << text;
    written_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> written_;
};

TEST_F(HistoryFiles, FilesFromSeveralHostsMergeByTime) {
  const std::string a = write("a", "1 100 invoke write x 1\n1 300 ok write x 1\n");
  const std::string b = write("b", "2 200 invoke read x\n2 400 ok read x 1\n");
  std::vector<Event> events;
  std::string error;
  ASSERT_EQ(read_history_files({a, b}, &events, &error), 0) << error;
  ASSERT_EQ(events.size(), 4u);
  // The times interleave as 100 (a), 200 (b), 300 (a), 400 (b), so the second event comes from the
  // second path, file index 1.
  EXPECT_EQ(events[1].time, 200);
  EXPECT_EQ(events[1].file, 1);
  std::vector<Operation> ops;
  EXPECT_EQ(pair_operations(events, {a, b}, &ops, &error), 0) << error;
}

TEST_F(HistoryFiles, AProcessInTwoFilesAnUnreadableFileAndAnErrorNameTheFile) {
  const std::string a = write("a", "1 100 invoke write x 1\n");
  // Merged by time, this line would complete the invoke in the first file. It is refused all the
  // same, since a process belongs to one file.
  const std::string b = write("b", "1 200 ok write x 1\n");
  std::vector<Event> events;
  std::string error;
  EXPECT_EQ(read_history_files({a, b}, &events, &error), EINVAL);
  EXPECT_EQ(error, b + ":1: process 1 also appears in " + a);
  EXPECT_EQ(read_history_files({dir_ + "/missing"}, &events, &error), ENOENT);
  EXPECT_NE(error.find("missing"), std::string::npos);
  const std::string c = write("c", "\n1 100 invoke write x\n");
  EXPECT_EQ(read_history_files({c}, &events, &error), EINVAL);
  EXPECT_EQ(error, c + ":2: the value written is missing");
}

}  // namespace
}  // namespace kestrune::histories
