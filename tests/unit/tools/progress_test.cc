// Progress: silent for short runs and when disabled, a bar with a total.
#include "progress.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace kestrune::tools {
namespace {

// Flushes and rewinds before reading back what was written through the same stream, which is left
// at its end afterwards. The int c keeps EOF distinct from a byte of 0xff.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  int c;
  while ((c = std::fgetc(f)) != EOF) s += static_cast<char>(c);
  return s;
}

// The arguments after the label are the record count, the amount done and the total. A total of 0
// gives the count alone. The bar has 30 cells: 50 of 100 fills 15, and 200 of 100 is held at 30
// cells and 100%.
TEST(Progress, RendersACountOrABar) {
  EXPECT_EQ(Progress::render("dump", 5000, 0, 0), "dump: 5000 records");
  EXPECT_EQ(Progress::render("load", 10, 50, 100), "load: 10 records [###############...............] 50%");
  EXPECT_EQ(Progress::render("load", 10, 200, 100), "load: 10 records [##############################] 100%")
      << "never past the total";
}

TEST(Progress, QuietForShortRunsAndWhenDisabled) {
  // The first two cases sit on either side of the limit: exactly kQuietRecords stays silent, one
  // more shows.
  struct Case {
    const char* label;
    bool enabled;
    uint64_t records;
    bool shows;
  } cases[] = {
      {"short run", true, Progress::kQuietRecords, false},
      {"long run", true, Progress::kQuietRecords + 1, true},
      {"disabled", false, 100000, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::tmpfile(), std::fclose);
    Progress p(f.get(), c.enabled, "load");
    // Reports each record in turn, as a running command would, with a total of 0 so that no bar is
    // drawn.
    for (uint64_t i = 1; i <= c.records; ++i) p.update(i, 0);
    p.finish(c.records, 0);
    std::string out = contents(f.get());
    EXPECT_EQ(!out.empty(), c.shows) << c.label;
    if (c.shows) {
      EXPECT_NE(out.find(std::to_string(c.records) + " records\n"), std::string::npos)
          << c.label << ": the final figure ends the line: " << out;
    }
  }
}

// A bar on the terminal that also shows the records would mix into them.
TEST(Progress, ShowsByDefaultOnlyOnATerminalThatIsNotTheOutput) {
  int master = -1, terminal = -1, other_master = -1, other_terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(openpty(&other_master, &other_terminal, nullptr, nullptr, nullptr), 0);
  // The copy has another number but refers to the same terminal, so comparing descriptor numbers
  // would not be enough to recognize it.
  int same_terminal = dup(terminal);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
  // This descriptor still belongs to file, which closes it. That is why it is missing from the
  // list closed at the end.
  int regular = fileno(file.get());
  struct Case {
    const char* label;
    int out, err;
    bool shows;
  } cases[] = {
      {"output to a file, errors to a terminal", regular, terminal, true},
      {"output to another terminal", other_terminal, terminal, true},
      {"output and errors to one terminal", terminal, terminal, false},
      {"the same terminal through another descriptor", same_terminal, terminal, false},
      {"errors to a file", terminal, regular, false},
      {"records to a file of the command's own", -1, terminal, true},
      {"records to a file of the command's own, errors to a file", -1, regular, false},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_by_default(c.out, c.err), c.shows) << c.label;
  for (int fd : {master, terminal, other_master, other_terminal, same_terminal}) close(fd);
}

}  // namespace
}  // namespace kestrune::tools
