// kestrune_db dump into a FILE: the old FILE is replaced whole or not at
// all, and a dump asks the server for no more records than it needs.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "small_disk.h"

namespace kestrune::test {
namespace {

class CliDump : public Cli {
 protected:
  // Loads count numbered records into db.
  void fill(const std::string& db, int count) {
    std::string path = dir_.sub(db + ".in");
    std::ofstream(path, std::ios::binary) << numbered_dump(count);
    ProgramResult r = cli({"--db", db, "load", path});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The names in dir other than . and ..
  static std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Calls of procedure name the server counted so far.
  static unsigned long calls_of(const std::string& name) {
    ProgramResult r = cli({"server-stat"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string key = "\ncalls." + name + "\t";
    size_t at = r.out.find(key);
    return at == std::string::npos ? 0 : std::stoul(r.out.substr(at + key.size()));
  }
};

// Ctrl-C and SIGTERM in the middle of a dump over an existing dump: the old
// file stays whole, the report says so, and nothing is left beside it.
TEST_F(CliDump, AnInterruptedDumpLeavesTheOldFileWhole) {
  fill("big", 200000);
  std::string out_dir = dir_.sub("out", true);
  std::string file = out_dir + "/big.dump";
  ASSERT_EQ(cli({"--db", "big", "dump", file}).status, 0);
  std::string old = read_file(file);
  ASSERT_EQ(cli({"--db", "big", "put", "later", "record"}).status, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    std::string label = strsignal(sig);
    auto dump = start({"--db", "big", "--progress", "dump", file});
    ASSERT_TRUE(dump->wait_for_err("dump: ")) << label << ": " << dump->err_so_far();
    dump->signal(sig);
    ProgramResult r = dump->wait();
    EXPECT_EQ(r.status, 128 + sig) << label << ": " << r.err;
    std::string report = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(report.rfind("kestrune_db: dump: interrupted after ", 0), 0u) << label << ": " << r.err;
    EXPECT_NE(report.find("records; '" + file + "' is unchanged\n"), std::string::npos) << label << ": " << r.err;
    EXPECT_EQ(read_file(file), old) << label;
    EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"big.dump"}) << label << ": no temporary file left";
  }
  // Finished, it replaces the old dump and keeps its permissions.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ProgramResult r = cli({"--db", "big", "dump", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(record_lines(read_file(file)).size(), 200001u);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"big.dump"});
}

// A disk that fills during the dump: over an old dump, and as a new file.
TEST_F(CliDump, ADumpThatFillsTheDiskLeavesTheOldFileWhole) {
  SmallDisk disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk: " << strerror(disk.error());
  fill("small", 10);
  fill("big", 100000);
  std::string file = disk.path("dump");
  ASSERT_EQ(cli({"--db", "small", "dump", file}).status, 0);
  std::string old = read_file(file);
  struct Case {
    const char* label;
    std::string file;
    const char* says;
  } cases[] = {
      {"over an old dump", file, "' is unchanged"},
      {"as a new file", disk.path("new"), "' was not written"},
  };
  for (const Case& c : cases) {
    ProgramResult r = cli({"--db", "big", "dump", c.file});
    EXPECT_EQ(r.status, 1) << c.label;
    expect_one_line_error(r, "dump", "No space left on device; '" + c.file + c.says, c.label);
  }
  EXPECT_EQ(read_file(file), old);
  EXPECT_EQ(names_in(disk.path("")), std::vector<std::string>{"dump"}) << "no temporary file left";
}

// A dump asks for the records there are, and a few steps past the end, not
// a fixed round of 256.
TEST_F(CliDump, ADumpMakesAboutAsManyCursorStepsAsItHasRecords) {
  struct Case {
    int records;
    unsigned long at_most;
  } cases[] = {{0, 2}, {1, 3}, {5, 8}, {300, 300 + 256}};
  for (Case c : cases) {
    std::string db = "n" + std::to_string(c.records);
    fill(db, c.records);
    unsigned long before = calls_of("dbc_get");
    ProgramResult r = cli({"--db", db, "dump"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(record_lines(r.out).size(), static_cast<size_t>(c.records));
    unsigned long steps = calls_of("dbc_get") - before;
    EXPECT_GE(steps, static_cast<unsigned long>(c.records) + 1) << db;
    EXPECT_LE(steps, c.at_most) << db;
  }
}

}  // namespace
}  // namespace kestrune::test
