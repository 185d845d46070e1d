// The dump format: what the writer produces, the reader reads back, and a
// damaged or cut-off dump is refused with the line it went wrong on.
#include "dump_format.h"

#include <gtest/gtest.h>
#include <kestrune/store.h>

#include <cstdio>
#include <memory>

namespace kestrune::tools {
namespace {

// Closing a stream made by tmpfile also deletes its file, so nothing is left on disk for the test
// to remove.
struct FileDeleter {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileDeleter>;

// Writes text.size() bytes, embedded zeros included, and rewinds. The rewind puts the reader at
// byte 0, and C also requires a repositioning or a flush between writing a stream and reading it.
// The caller owns the result and hands the reader a bare pointer, so the File must be declared
// before its DumpReader and outlive it.
File file_with(const std::string& text) {
  File f(std::tmpfile());
  std::fwrite(text.data(), 1, text.size(), f.get());
  std::rewind(f.get());
  return f;
}

// The key is the four bytes of n in the machine's own order: 7 becomes 07 00 00 00 on a
// little-endian host.
std::string recno_key(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); }

// The first key gives its length explicitly, since a plain literal would end at its zero byte. The
// record END/DATA uses the words that frame a dump, so its line must still be read as a record.
// Record number 4000000000 exceeds 2147483647 and would not survive a signed 32-bit conversion.
TEST(DumpFormat, RecordsRoundTripWithTheirHeader) {
  struct Case {
    const char* label;
    int type;
    uint32_t flags;
    std::vector<std::pair<std::string, std::string>> records;
  } cases[] = {
      {"btree, binary bytes", KDB_BTREE, 0,
       {{std::string("\0k", 2), "v\tw\nx"}, {"", ""}, {"END", "DATA"}, {"\\", std::string(300, '\xff')}}},
      {"hash with duplicates", KDB_HASH, KDB_DUPSORT, {{"k", "1"}, {"k", "2"}}},
      {"recno numbers", KDB_RECNO, 0, {{recno_key(1), "one"}, {recno_key(4000000000u), "big"}}},
  };
  for (const Case& c : cases) {
    // The writer and the reader must be given the same value, because it decides whether a key is
    // decimal text or escaped bytes.
    bool numbers = c.type == KDB_RECNO;
    std::string text = format_header(DumpHeader{c.type, c.flags});
    for (auto& [k, v] : c.records) text += format_record(k, v, numbers);
    text += kDumpEnd;
    File f = file_with(text);
    DumpReader reader(f.get());
    DumpHeader header;
    std::string error;
    ASSERT_TRUE(reader.read_header(&header, &error)) << c.label << ": " << error;
    EXPECT_EQ(header.type, c.type) << c.label;
    EXPECT_EQ(header.db_flags, c.flags) << c.label;
    for (auto& [k, v] : c.records) {
      std::string key, data;
      // next() returns 1 for a record, 0 at the end and -1 on an error, so the loop asserts 1 for
      // each record written.
      ASSERT_EQ(reader.next(numbers, &key, &data, &error), 1) << c.label << ": " << error;
      EXPECT_EQ(key, k) << c.label;
      EXPECT_EQ(data, v) << c.label;
    }
    std::string key, data;
    EXPECT_EQ(reader.next(numbers, &key, &data, &error), 0) << c.label << ": END ends the records";
  }
  // Checks the text itself, which a round trip cannot: a writer and reader sharing another
  // encoding would still agree with each other.
  EXPECT_EQ(format_record(recno_key(7), "x", true), "7\tx\n") << "record numbers are written in decimal";
}

TEST(DumpFormat, FixedRecordLengthTravelsInTheHeader) {
  // A queue cannot be made without its record length, so a dump must carry
  // it for load to rebuild the database.
  DumpHeader fixed{KDB_QUEUE, 0, 16, 0x2e};
  File f = file_with(format_header(fixed) + kDumpEnd);
  DumpReader reader(f.get());
  DumpHeader header;
  std::string error;
  ASSERT_TRUE(reader.read_header(&header, &error)) << error;
  EXPECT_EQ(header.re_len, 16u);
  EXPECT_EQ(header.re_pad, 0x2e);

  // With a record length of 0 the pad byte 0x20 is left out too, although it is set here.
  std::string variable = format_header(DumpHeader{KDB_RECNO, 0, 0, 0x20});
  EXPECT_EQ(variable.find("re_"), std::string::npos) << "variable-length records have neither: " << variable;
  File g = file_with(variable);
  DumpReader old_style(g.get());
  // The header still holds 16 and 0x2e from the first dump, so the checks below also require
  // read_header to reset fields the text does not mention.
  ASSERT_TRUE(old_style.read_header(&header, &error)) << error;
  EXPECT_EQ(header.re_len, 0u);
  EXPECT_EQ(header.re_pad, -1) << "not said: the store's default";
}

TEST(DumpFormat, DamagedInputIsRefusedAtItsLine) {
  const std::string head = "kestrune-dump 1\ntype=btree\nDATA\n";
  struct Case {
    const char* label;
    std::string text;
    bool numbers;
    const char* says;
  } cases[] = {
      {"cut off after a record", head + "k\tv\n", false, "without its END"},
      {"no tab", head + "kv\nEND\n", false, "line 4"},
      {"two tabs", head + "k\tv\tw\nEND\n", false, "KEY<TAB>DATA"},
      {"bad escape", head + "k\\q\tv\nEND\n", false, "escape in the key"},
      {"bad data escape", head + "k\tv\\x1\nEND\n", false, "escape in the data"},
      {"record number 0", head + "0\tv\nEND\n", true, "record number"},
      {"record number text", head + "seven\tv\nEND\n", true, "record number"},
      {"a line after END", head + "k\tv\nEND\njunk\n", false, "line 6: nothing may follow the END line (line 5)"},
      {"an empty line after END", head + "END\n\n", false, "line 5: nothing may follow the END line"},
      {"bytes after END", head + "END\nx", false, "line 5: nothing may follow the END line"},
  };
  for (const Case& c : cases) {
    File f = file_with(c.text);
    DumpReader reader(f.get());
    DumpHeader header;
    std::string error, key, data;
    ASSERT_TRUE(reader.read_header(&header, &error)) << c.label;
    int got;
    // Intact records are passed over until next() gives 0 or -1. As the loop also stops at 0, the
    // reader must look past END before it reports the end, or the three cases with something after
    // END would finish with 0.
    while ((got = reader.next(c.numbers, &key, &data, &error)) == 1) {
    }
    EXPECT_EQ(got, -1) << c.label;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.label << ": " << error;
  }
}

TEST(DumpFormat, HeadersThatAreNotDumpsAreRefused) {
  // Each text breaks one rule of the header. The pad 0x100 is 256, one more than a byte holds, and
  // the last text stops before its DATA line.
  for (const char* text : {"", "hello\n", "kestrune-dump 2\nDATA\n", "kestrune-dump 1\ntype=tree\nDATA\n",
                           "kestrune-dump 1\ndbflags=x\nDATA\n", "kestrune-dump 1\nnoequals\nDATA\n",
                           "kestrune-dump 1\nre_len=-1\nDATA\n", "kestrune-dump 1\nre_pad=0x100\nDATA\n",
                           "kestrune-dump 1\ntype=btree\n"}) {
    File f = file_with(text);
    DumpReader reader(f.get());
    DumpHeader header;
    std::string error;
    EXPECT_FALSE(reader.read_header(&header, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // A directory opens for reading; its read error is the reason.
  File dir(std::fopen(".", "r"));
  ASSERT_NE(dir, nullptr);
  DumpReader from_dir(dir.get());
  DumpHeader header;
  std::string error;
  EXPECT_FALSE(from_dir.read_header(&header, &error));
  EXPECT_EQ(error, "read error: Is a directory");

  // A name=value line with an unknown name is accepted, unlike the line without an equals sign
  // above.
  File f = file_with("kestrune-dump 1\nfuture=yes\nDATA\nEND\n");
  DumpReader reader(f.get());
  EXPECT_TRUE(reader.read_header(&header, &error)) << "unknown header names are skipped: " << error;
}

}  // namespace
}  // namespace kestrune::tools
