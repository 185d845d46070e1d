// kestrune_db load as something to trust with real data: a load that fails,
// meets a cut-off dump, is interrupted or loses its server leaves the
// database as it was, and loads that meet each other both get through.
#include <signal.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace kestrune::test {
namespace {

class CliLoad : public Cli {
 protected:
  // The records of db, one line each as the dump writes them.
  std::vector<std::string> records_of(const std::string& db) {
    ProgramResult d = cli({"--db", db, "dump"});
    EXPECT_EQ(d.status, 0) << db << ": " << d.err;
    return record_lines(d.out);
  }

  std::string write_file(const std::string& name, const std::string& text) {
    std::string path = dir_.sub(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A database holding one record, to show that a refused load kept it as
  // it was.
  void make_kept(const std::string& db) { ASSERT_EQ(cli({"--db", db, "put", "kept", "as it was"}).status, 0); }
  const std::vector<std::string> kept_only_{"kept\tas it was"};
};

TEST_F(CliLoad, ARefusedDumpChangesNothing) {
  std::string good = numbered_dump(5);
  struct Case {
    const char* label;
    std::string dump;
    const char* says;
  } cases[] = {
      {"cut off after its records", numbered_dump(5, true), "line 9: the dump ends without its END line"},
      {"cut off inside a record", good.substr(0, good.size() - 8), "without its END line"},
      {"a damaged line at the end", numbered_dump(5, true) + "k\tbad\\q\nEND\n", "line 10: bad escape in the data"},
      {"a line that is no record", numbered_dump(5, true) + "no tab here\nEND\n",
       "line 10: a record line must be KEY<TAB>DATA"},
      {"a line after its END line", numbered_dump(5) + "junk\n", "line 11: nothing may follow the END line (line 10)"},
      {"a second dump after it", numbered_dump(5) + numbered_dump(1), "line 11: nothing may follow the END line"},
  };
  for (const Case& c : cases) {
    for (bool exists : {false, true}) {
      std::string db = std::string(exists ? "old-" : "new-") + c.label;
      if (exists) make_kept(db);
      std::string label = db;
      ProgramResult r = cli({"--db", db, "load"}, c.dump);
      EXPECT_EQ(r.status, 1) << label;
      expect_one_line_error(r, "load", c.says, label);
      EXPECT_NE(r.err.find("(nothing stored)"), std::string::npos) << label << ": " << r.err;
      if (exists) {
        EXPECT_EQ(records_of(db), kept_only_) << label;
      } else {
        ProgramResult get = cli({"--db", db, "stat"});
        EXPECT_NE(get.err.find("No such file"), std::string::npos) << label << ": not even made: " << get.err;
      }
    }
  }
}

// Ctrl-C and SIGTERM while the dump is still being read, and while its
// records are written: the transaction is aborted, the report says so in
// one line, and the exit status is 128 + the signal.
TEST_F(CliLoad, AnInterruptedLoadStoresNothing) {
  std::string big = write_file("big.dump", numbered_dump(200000));
  for (int sig : {SIGINT, SIGTERM}) {
    std::string label = std::string(strsignal(sig));
    {
      // Reading: the dump arrives over a pipe and stops halfway.
      auto load = start({"--db", "piped", "load"});
      ASSERT_TRUE(load->started());
      ASSERT_TRUE(load->write_input(numbered_dump(50, true)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      load->signal(sig);
      ProgramResult r = load->wait();
      EXPECT_EQ(r.status, 128 + sig) << label << ": " << r.err;
      expect_one_line_error(r, "load", "interrupted (nothing stored)", label + " while reading");
      EXPECT_EQ(cli({"--db", "piped", "stat"}).status, 1) << label << ": no database made";
    }
    {
      // Writing: the bar shows once 2,000 records are in the transaction.
      std::string db = "written-" + std::to_string(sig);
      make_kept(db);
      auto load = start({"--db", db, "--progress", "load", big});
      ASSERT_TRUE(load->wait_for_err("load: ")) << label << ": " << load->err_so_far();
      load->signal(sig);
      ProgramResult r = load->wait();
      EXPECT_EQ(r.status, 128 + sig) << label << ": " << r.err;
      EXPECT_NE(r.err.find("kestrune_db: load: interrupted (nothing stored)\n"), std::string::npos) << r.err;
      EXPECT_EQ(records_of(db), kept_only_) << label << " while writing";
    }
  }
  // A batched load keeps the batches it committed and says how many.
  make_kept("batched");
  auto load = start({"--db", "batched", "--batch", "500", "--progress", "load", big});
  ASSERT_TRUE(load->wait_for_err("load: ")) << load->err_so_far();
  load->signal(SIGINT);
  ProgramResult r = load->wait();
  EXPECT_EQ(r.status, 130) << r.err;
  size_t at = r.err.find("interrupted (");
  ASSERT_NE(at, std::string::npos) << r.err;
  unsigned long stored = std::stoul(r.err.substr(at + 13));
  EXPECT_EQ(stored % 500, 0u) << r.err;
  EXPECT_EQ(records_of("batched").size(), stored + 1) << "what the report says, and the record kept";
}

// A load that fails or is stopped once it writes makes no database: the
// database it makes goes under its name only when its first transaction
// has committed.
TEST_F(CliLoad, ALoadThatFailsWhileWritingMakesNoDatabase) {
  // The second record meets the first under --no-overwrite.
  std::string twice = "kestrune-dump 1\ntype=btree\ndbflags=0x0\nDATA\nk\t1\nk\t2\nEND\n";
  for (const char* batch : {"", "2"}) {
    std::string db = std::string("twice") + batch;
    std::vector<std::string> args{"--db", db, "--no-overwrite", "load"};
    if (*batch != '\0') args.insert(args.end(), {"--batch", batch});
    ProgramResult r = cli(args, twice);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("line 6: KDB_KEYEXIST"), std::string::npos) << r.err;
    ProgramResult stat = cli({"--db", db, "stat"});
    EXPECT_NE(stat.err.find("No such file"), std::string::npos) << "batch '" << batch << "': " << stat.err;
  }
  std::string big = write_file("big.dump", numbered_dump(200000));
  for (const char* subdb : {"", "inside"}) {
    std::vector<std::string> where{"--db", "stopped"};
    if (*subdb != '\0') where.insert(where.end(), {"--subdb", subdb});
    std::vector<std::string> args = where;
    args.insert(args.end(), {"--progress", "load", big});
    auto load = start(args);
    ASSERT_TRUE(load->wait_for_err("load: ")) << load->err_so_far();
    load->signal(SIGINT);
    ProgramResult r = load->wait();
    EXPECT_EQ(r.status, 130) << r.err;
    where.push_back("stat");
    ProgramResult stat = cli(where);
    EXPECT_NE(stat.err.find("No such file"), std::string::npos) << "sub-database '" << subdb << "': " << stat.err;
  }
  // Whole, batched and empty loads into new databases end under their names.
  for (const char* batch : {"", "7"}) {
    for (int count : {0, 20}) {
      std::string db = "new" + std::to_string(count) + "-" + batch;
      std::vector<std::string> args{"--db", db, "--subdb", "s", "load"};
      if (*batch != '\0') args.insert(args.end(), {"--batch", batch});
      ProgramResult r = cli(args, numbered_dump(count));
      ASSERT_EQ(r.status, 0) << db << ": " << r.err;
      ProgramResult d = cli({"--db", db, "--subdb", "s", "dump"});
      EXPECT_EQ(d.status, 0) << db << ": " << d.err;
      EXPECT_EQ(record_lines(d.out), record_lines(numbered_dump(count))) << db;
    }
  }
}

// A record refused in the middle of the puts sent together names its own
// line, and the records after it, sent along with it, are not stored.
TEST_F(CliLoad, ARecordRefusedAmongThePutsSentTogetherIsTheOneReported) {
  std::string dump = numbered_dump(6000);
  std::string file = write_file("refused.dump", dump);
  struct Case {
    const char* batch;
    const char* says;
    size_t stored;  // records of the dump that stay
  };
  for (Case c : {Case{"", "line 5005: ", 0}, Case{"1000", "line 5005: ", 5000}}) {
    std::string db = std::string("refused") + c.batch;
    ASSERT_EQ(cli({"--db", db, "put", "key105000", "old"}).status, 0);
    std::vector<std::string> args{"--db", db, "--no-overwrite", "load", file};
    if (*c.batch != '\0') args.insert(args.end(), {"--batch", c.batch});
    ProgramResult r = cli(args);
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_line_error(r, "load", c.says, std::string("batch '") + c.batch + "'");
    EXPECT_NE(r.err.find("KDB_KEYEXIST"), std::string::npos) << r.err;
    std::vector<std::string> expected = record_lines(dump);
    expected.resize(c.stored);
    expected.push_back("key105000\told");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(records_of(db), expected) << "batch '" << c.batch << "'";
  }
}

TEST_F(CliLoad, ALoadThatLosesItsServerIsNeverCommitted) {
  std::string big = write_file("big.dump", numbered_dump(200000));
  make_kept("lost");
  auto load = start({"--db", "lost", "--progress", "load", big});
  ASSERT_TRUE(load->wait_for_err("load: ")) << load->err_so_far();
  server_->kill_now();
  ProgramResult r = load->wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("kestrune_db: load: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(nothing stored)"), std::string::npos) << r.err;
  start_server();
  EXPECT_EQ(records_of("lost"), kept_only_);
}

// Two loads of one dump into one database at once: the second one's writes
// meet the first one's transaction and are refused; it tries again and
// both succeed.
TEST_F(CliLoad, ConcurrentLoadsOfOneDumpBothSucceed) {
  std::string dump = numbered_dump(3000);
  std::string file = write_file("same.dump", dump);
  for (const char* batch : {"", "100"}) {
    std::string db = std::string("shared") + batch;
    std::vector<std::string> args{"--db", db, "load", file};
    if (*batch != '\0') args.insert(args.end(), {"--batch", batch});
    auto first = start(args);
    auto second = start(args);
    ProgramResult a = first->wait(), b = second->wait();
    EXPECT_EQ(a.status, 0) << "batch '" << batch << "': " << a.err;
    EXPECT_EQ(b.status, 0) << "batch '" << batch << "': " << b.err;
    EXPECT_EQ(records_of(db), record_lines(dump)) << "batch '" << batch << "'";
  }
}

}  // namespace
}  // namespace kestrune::test
