// kestrune_db against a real server, as a user runs it: exit statuses, what
// it prints, one-line errors, and dumps that carry every byte from one
// database to another.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace kestrune::test {
namespace {

// The command word of a command line.
std::string command_of(const std::vector<std::string>& args) {
  // The first argument equal to a known command wins, so {"--db", "t", "get", "--", "-k"} gives
  // "get". An option value or database named like a command would be taken for it, so the steps
  // must avoid such names before the command.
  for (const std::string& a : args) {
    for (const char* c : {"ping", "put", "get", "del", "dump", "load", "stat"}) {
      if (a == c) return a;
    }
  }
  // An empty result makes expect_one_line_error look for "kestrune_db: : " and fail, so a step
  // that expects status 1 needs a command from the list above.
  return "";
}

// The steps share one server and run in order, each relying on what earlier ones stored: "get the
// new data" sees red because the refused --no-overwrite put was followed by a plain one. Status 1
// means the command was tried and failed, 2 that the command line itself was rejected.
TEST_F(Cli, RecordCommandsAndTheirExitStatuses) {
  struct Step {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* out;   // exact standard output when not null
    const char* says;  // part of the one error line when status is 1
  } steps[] = {
      {"ping", {"ping"}, 0, "server at localhost answers\n", nullptr},
      {"put", {"--db", "t", "put", "colour", "blue"}, 0, "", nullptr},
      {"get", {"--db", "t", "get", "colour"}, 0, "blue\n", nullptr},
      {"get --raw", {"--db", "t", "--raw", "get", "colour"}, 0, "blue", nullptr},
      {"get --hex", {"--db", "t", "--hex", "get", "636f6c6f7572"}, 0, "626c7565\n", nullptr},
      {"put --no-overwrite", {"--db", "t", "--no-overwrite", "put", "colour", "red"}, 1, nullptr, "KDB_KEYEXIST"},
      {"overwrite", {"--db", "t", "put", "colour", "red"}, 0, "", nullptr},
      {"get the new data", {"--db", "t", "get", "colour"}, 0, "red\n", nullptr},
      {"a key after --", {"--db", "t", "put", "--", "-k", "-v"}, 0, "", nullptr},
      {"get it", {"--db", "t", "get", "--", "-k"}, 0, "-v\n", nullptr},
      {"missing record", {"--db", "t", "get", "shape"}, 1, nullptr, "'shape': KDB_NOTFOUND"},
      {"del", {"--db", "t", "del", "colour"}, 0, "", nullptr},
      {"get after del", {"--db", "t", "get", "colour"}, 1, nullptr, "KDB_NOTFOUND"},
      {"del twice", {"--db", "t", "del", "colour"}, 1, nullptr, "'colour': KDB_NOTFOUND"},
      {"missing database", {"--db", "nothere", "get", "k"}, 1, nullptr, "cannot open database 'nothere'"},
      {"del in a missing database", {"--db", "nothere", "del", "k"}, 1, nullptr, "No such file"},
      {"unknown home", {"--home", "elsewhere", "--db", "t", "get", "k"}, 1, nullptr,
       "cannot reach home 'elsewhere' at localhost: KDB_SERVER_UNKNOWN_HOME"},
      {"a queue without its length", {"--db", "q", "--type", "queue", "put", "1", "x"}, 1, nullptr,
       "Invalid argument (a new queue needs --re-len N)"},
      {"a recno key that is no number", {"--db", "r", "--type", "recno", "put", "x", "v"}, 1, nullptr,
       "bad KEY 'x': a record number (1, 2, ...) is expected"},
      {"bad hex", {"--db", "t", "--hex", "get", "6"}, 2, nullptr, "bad KEY '6': --hex expects two hex digits"},
      {"bad hex data", {"--db", "t", "--hex", "put", "6b", "zz"}, 2, nullptr, "bad DATA 'zz': --hex expects"},
      {"a bad escape", {"--db", "t", "--escaped", "del", "\\q"}, 2, nullptr, "bad KEY '\\\\q': --escaped expects"},
      {"load a directory", {"--db", "t", "load", dir_.path()}, 1, nullptr, "': Is a directory"},
      {"a key with control bytes", {"--db", "t", "get", "\x1b[2J\n"}, 1, nullptr, "'\\x1b[2J\\x0a': KDB_NOTFOUND"},
      {"a database name with control bytes", {"--db", "t\a", "get", "k"}, 1, nullptr,
       "cannot open database 't\\x07'"},
      {"usage: no --db", {"get", "k"}, 2, "", "--db FILE is required"},
      {"usage: unknown command", {"--db", "t", "fetch", "k"}, 2, "", "unknown command"},
  };
  // A step with a status other than 0 must set says, because it is turned into a std::string on
  // both failing paths below.
  for (const Step& s : steps) {
    ProgramResult r = cli(s.args);
    EXPECT_EQ(r.status, s.status) << s.label << ": " << r.err;
    // A null out skips just the exact comparison; for status 1, expect_one_line_error still
    // demands empty standard output.
    if (s.out != nullptr) {
      EXPECT_EQ(r.out, s.out) << s.label;
    }
    if (s.status == 0) {
      EXPECT_EQ(r.err, "") << s.label;
    } else if (s.status == 1) {
      expect_one_line_error(r, command_of(s.args), s.says, s.label);
    } else {
      // Rejected command lines are held to a substring alone, so their report may run to more than
      // one line.
      EXPECT_NE(r.err.find(s.says), std::string::npos) << s.label << ": " << r.err;
    }
  }
}

// list shows the server's homes; drop removes one database, or every
// database of a file, and says when there is none.
TEST_F(Cli, ListShowsTheHomesAndDropRemovesADatabase) {
  // The server was started with a single -h, so the whole list is one line: the home's name, a tab
  // and its directory.
  ProgramResult list = cli({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "default\t" + dir_.sub("default") + "\n");
  // Each sub-database stores its own name as the value, so reading "two" after "one" is dropped
  // proves that the right one survived.
  for (const char* sub : {"one", "two"}) ASSERT_EQ(cli({"--db", "f", "--subdb", sub, "put", "k", sub}).status, 0);
  ASSERT_EQ(cli({"--db", "g", "put", "k", "g"}).status, 0);
  struct Step {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* says;  // standard output when status is 0, else part of the error line
  } steps[] = {
      {"drop a sub-database", {"--db", "f", "--subdb", "one", "drop"}, 0,
       "dropped database 'f' (sub-database 'one')\n"},
      {"it is gone", {"--db", "f", "--subdb", "one", "get", "k"}, 1, "No such file"},
      {"its neighbour stays", {"--db", "f", "--subdb", "two", "get", "k"}, 0, "two\n"},
      {"drop it again", {"--db", "f", "--subdb", "one", "drop"}, 1,
       "no database 'f' (sub-database 'one') in home 'default'"},
      {"drop the file", {"--db", "f", "drop"}, 0, "dropped every database of 'f'\n"},
      {"the neighbour went with it", {"--db", "f", "--subdb", "two", "get", "k"}, 1, "No such file"},
      {"another file stays", {"--db", "g", "get", "k"}, 0, "g\n"},
      {"drop without --db", {"drop"}, 2, "drop: --db FILE is required"},
  };
  for (const Step& s : steps) {
    ProgramResult r = cli(s.args);
    EXPECT_EQ(r.status, s.status) << s.label << ": " << r.err;
    // In the failing steps, drop is the last word of its command line, while a get ends with its
    // key: {"--db", "f", "--subdb", "one", "get", "k"} ends in "k" and so counts as get. A new
    // failing step with another command needs this choice extended.
    if (s.status == 0) EXPECT_EQ(r.out, s.says) << s.label;
    else if (s.status == 1) expect_one_line_error(r, s.args.back() == "drop" ? "drop" : "get", s.says, s.label);
    else EXPECT_NE(r.err.find(s.says), std::string::npos) << s.label << ": " << r.err;
  }
}

TEST_F(Cli, VersionNamesTheToolAndItsStore) {
  ProgramResult r = cli({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("kestrune_db ") + KESTRUNE_VERSION + " (kestrune store " + KESTRUNE_VERSION + ")\n");
  EXPECT_EQ(r.err, "");
}

// Values far beyond the argument limit, read byte for byte from standard
// input or a file, and shown by get in each of its forms.
TEST_F(Cli, LargeValuesComeFromStandardInputOrAFile) {
  // 10 << 20 is 10,485,760 bytes. The fixed seed below gives the same bytes on every run, so a
  // failure can be repeated.
  std::string value(10u << 20, '\0');
  std::mt19937 random(7);
  for (char& c : value) c = static_cast<char>(random());
  std::string file = dir_.sub("value.bin");
  {
    // The temporary stream closes at the end of this statement, which flushes the file before the
    // tool opens it.
    std::ofstream(file, std::ios::binary) << value;
  }
  ProgramResult from_stdin = cli({"--db", "big", "put", "in", "-"}, value);
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  ProgramResult from_file = cli({"--db", "big", "--value-file", file, "put", "file"});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  for (const char* key : {"in", "file"}) {
    ProgramResult raw = cli({"--db", "big", "--raw", "get", key});
    ASSERT_EQ(raw.status, 0) << key << ": " << raw.err;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes rather than megabytes of
    // binary data.
    EXPECT_TRUE(raw.out == value) << key << ": " << raw.out.size() << " bytes back of " << value.size();
  }
  // --hex applies to the key as well as the output, so "in" has to be given as 696e.
  ProgramResult as_hex = cli({"--db", "big", "--hex", "get", hex("in")});
  ASSERT_EQ(as_hex.status, 0) << as_hex.err;
  EXPECT_TRUE(as_hex.out == hex(value) + "\n") << "hex form";
  // The escaped form is the dump's: get and dump agree on it.
  ProgramResult escaped = cli({"--db", "big", "--escaped", "get", "in"});
  ProgramResult dump = cli({"--db", "big", "dump"});
  ASSERT_EQ(escaped.status, 0) << escaped.err;
  ASSERT_EQ(dump.status, 0) << dump.err;
  // The newline in front pins the match to the start of a record line, and the one that ends get's
  // output pins it to the line's end, so the whole record is compared.
  EXPECT_NE(dump.out.find("\nin\t" + escaped.out), std::string::npos) << "escaped form";

  // DATA from a stream is taken as it is, while KEY still follows --hex.
  ProgramResult hex_key = cli({"--db", "big", "--hex", "put", hex("k"), "-"}, "zz");
  ASSERT_EQ(hex_key.status, 0) << hex_key.err;
  // As hex, "zz" would have been refused, as the "bad hex data" step of the first test shows;
  // getting it back proves that the stream was not decoded.
  EXPECT_EQ(cli({"--db", "big", "get", "k"}).out, "zz\n");

  // Beyond what one request carries: refused before anything is sent.
  std::string huge = dir_.sub("huge.bin");
  {
    std::ofstream(huge, std::ios::binary);
  }
  // Grows the empty file to 64 << 20 = 67,108,864 bytes that read as zeros, without writing them
  // out.
  ASSERT_EQ(truncate(huge.c_str(), 64 << 20), 0);
  ProgramResult too_big = cli({"--db", "big", "--value-file", huge, "put", "huge"});
  EXPECT_EQ(too_big.status, 1);
  expect_one_line_error(too_big, "put", "more than", "too large");
  EXPECT_EQ(cli({"--db", "big", "get", "huge"}).status, 1) << "nothing stored";
}

TEST_F(Cli, StatNamesTheCountersOfEachType) {
  ASSERT_EQ(cli({"--db", "b", "put", "k1", "v"}).status, 0);
  ASSERT_EQ(cli({"--db", "b", "put", "k2", "v"}).status, 0);
  ASSERT_EQ(cli({"--db", "q", "--type", "queue", "--re-len", "4", "put", "1", "ab"}).status, 0);
  ProgramResult b = cli({"--db", "b", "stat"});
  ASSERT_EQ(b.status, 0) << b.err;
  // rfind with position 0 can match at the very start alone, so this checks a prefix: type and
  // flags must come first, in this order.
  EXPECT_EQ(b.out.rfind("type\tbtree\ndbflags\t0x0\nbt_magic\t340322\n", 0), 0u) << b.out;
  // The closing newline matters: without it a count of 20 would match as well.
  EXPECT_NE(b.out.find("\nbt_nkeys\t2\n"), std::string::npos) << b.out;
  EXPECT_EQ(std::count(b.out.begin(), b.out.end(), '\n'), 22) << "type, flags and 20 counters";
  ProgramResult q = cli({"--db", "q", "stat"});
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_NE(q.out.find("type\tqueue\n"), std::string::npos) << q.out;
  // The 4 comes from --re-len, not from the data, which is just two bytes long.
  EXPECT_NE(q.out.find("\nqs_re_len\t4\n"), std::string::npos) << q.out;
  EXPECT_EQ(std::count(q.out.begin(), q.out.end(), '\n'), 15) << "type, flags and 13 counters";
}

// Records with every troublesome byte: NUL, tab, newline, backslash, bytes
// above 0x7f, empty data, and a key of every byte value but NUL. Every key
// is a different one (short random keys can repeat, and a repeated key would
// overwrite its record).
std::vector<std::pair<std::string, std::string>> binary_records(uint32_t seed) {
  // The same seed gives the same 26 records: two fixed ones and 24 random ones.
  std::mt19937 random(seed);
  std::vector<std::pair<std::string, std::string>> out;
  std::string every;
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  // The explicit length 4 is needed because the data starts with NUL; built from the bare literal,
  // the string would be empty.
  out.emplace_back(every, std::string("\0\t\n\\", 4));
  out.emplace_back(std::string("\0", 1), "");
  // Starts with the two fixed keys so that a random key can't repeat them either. The one-byte key
  // "\0" is short enough to be drawn again.
  std::set<std::string> keys{out[0].first, out[1].first};
  while (out.size() < 26) {
    // Keys are 1 to 40 bytes and data 0 to 299 bytes. The data must stay within the 300-byte
    // records of the recno and queue cases, and the sorted duplicates, one byte longer, within the
    // store's 511-byte limit.
    std::string key(1 + random() % 40, '\0'), data(random() % 300, '\0');
    for (char& c : key) c = static_cast<char>(random());
    for (char& c : data) c = static_cast<char>(random());
    // A repeated key is dropped and the loop draws again, so the result still reaches 26 records.
    if (keys.insert(key).second) out.emplace_back(key, data);
  }
  return out;
}

TEST_F(Cli, DumpAndLoadCarryEveryByteToAnotherDatabase) {
  // A new seed on each run varies the bytes; the trace below prints it with any failure, and
  // passing that number to binary_records brings the same records back.
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto records = binary_records(seed);
  struct Case {
    const char* label;
    std::vector<std::string> make;  // options of the first put
    // When set, the random keys are ignored and the records are stored under 1 to 26.
    bool record_numbers;
    bool ordered;                   // dumps list records in one defined order
    int per_key;                    // data items per key
  } cases[] = {
      {"btree", {}, false, true, 1},
      {"hash", {"--type", "hash"}, false, false, 1},
      {"sorted duplicates", {"--dupsort"}, false, true, 3},
      {"unsorted duplicates", {"--dup"}, false, true, 3},
      {"fixed-length recno", {"--type", "recno", "--re-len", "300"}, true, true, 1},
      {"queue", {"--type", "queue", "--re-len", "300"}, true, true, 1},
  };
  for (const Case& c : cases) {
    std::string db = std::string("src-") + c.label, copy = std::string("copy-") + c.label;
    for (size_t i = 0; i < records.size(); ++i) {
      // Record numbers start at 1 and are written in decimal even under --hex; other keys are hex
      // digits.
      std::string key = c.record_numbers ? std::to_string(i + 1) : hex(records[i].first);
      for (int n = 0; n < c.per_key; ++n) {
        // Later duplicates sort before earlier ones, so that insertion
        // order and sorted order differ.
        std::string data = std::string(1, static_cast<char>('z' - n)) + records[i].second;
        // The prefix, z, y, x for n = 0, 1, 2, serves to tell duplicates apart; with one item per
        // key the data goes in unchanged.
        if (c.per_key == 1) data = records[i].second;
        std::vector<std::string> args{"--db", db, "--hex"};
        // The first put creates the database, so the type and duplicate options go there; later
        // puts find it made.
        if (i == 0 && n == 0) args.insert(args.end(), c.make.begin(), c.make.end());
        args.insert(args.end(), {"put", key, hex(data)});
        ProgramResult r = cli(args);
        ASSERT_EQ(r.status, 0) << c.label << " record " << i << ": " << r.err;
      }
    }
    std::string file = dir_.sub(std::string("dump-") + c.label);
    ProgramResult dumped = cli({"--db", db, "dump", file});
    ASSERT_EQ(dumped.status, 0) << c.label << ": " << dumped.err;
    EXPECT_EQ(dumped.out, "") << c.label << ": the dump goes to its file";
    // No --type is given, so the copy has to take its type from the dump. With batches of 7, 26
    // records end in a batch of 5, and the 78 records of the duplicate cases put batch borders
    // inside a key's items.
    ProgramResult loaded = cli({"--db", copy, "--batch", "7", "load", file});
    ASSERT_EQ(loaded.status, 0) << c.label << ": " << loaded.err;
    ProgramResult again = cli({"--db", copy, "dump"});
    ASSERT_EQ(again.status, 0) << c.label << ": " << again.err;

    std::string original = read_file(file);
    size_t lines = std::count(original.begin(), original.end(), '\n');
    // The count covers the header, the records and the END line: 4 + 26 + 1 = 31 for btree, 4 + 78
    // + 1 = 83 with duplicates and 6 + 26 + 1 = 33 for recno. A newline in the data that went out
    // unescaped would raise it.
    size_t header = c.record_numbers ? 6 : 4;
    EXPECT_EQ(lines, header + records.size() * c.per_key + 1) << c.label << ": one line per record";
    if (c.ordered) {
      EXPECT_EQ(again.out, original) << c.label << ": the copy dumps the same, line for line";
    } else {
      // A hash dump has no order to rely on, so both dumps are sorted by line and compared as sets
      // of lines, header included.
      std::vector<std::string> a, b;
      std::istringstream sa(original), sb(again.out);
      for (std::string l; std::getline(sa, l);) a.push_back(l);
      for (std::string l; std::getline(sb, l);) b.push_back(l);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b) << c.label << ": the copy holds the same records";
    }
    // One record read back from the copy, byte for byte.
    if (!c.record_numbers) {
      ProgramResult got = cli({"--db", copy, "--hex", "get", hex(records[0].first)});
      ASSERT_EQ(got.status, 0) << c.label << ": " << got.err;
      // get answers a key's first data item: the first put, or the least.
      std::string want = records[0].second;
      // The per_key test comes first because make is empty for btree and has no element 0. Sorted
      // duplicates answer x, the least although it was put last; unsorted ones answer z, the first
      // put.
      if (c.per_key > 1) want.insert(0, 1, c.make[0] == "--dupsort" ? 'x' : 'z');
      EXPECT_EQ(got.out, hex(want) + "\n") << c.label;
    } else {
      ProgramResult got = cli({"--db", copy, "--hex", "get", "1"});
      ASSERT_EQ(got.status, 0) << c.label << ": " << got.err;
      std::string want = records[0].second;
      // The first record's data is 4 bytes, so 296 spaces follow it.
      want.resize(300, ' ');
      EXPECT_EQ(got.out, hex(want) + "\n") << c.label << ": padded to the record length";
    }
  }
}

TEST_F(Cli, ADamagedDumpIsRefusedAndKeepsOnlyWholeBatches) {
  std::string dump = "kestrune-dump 1\ntype=btree\ndbflags=0x0\nDATA\n";
  for (int i = 0; i < 5; ++i) dump += "k" + std::to_string(i) + "\tv\n";
  dump += "k5\tbad\\q\n";
  ProgramResult r = cli({"--db", "cut", "--batch", "2", "load"}, dump);
  EXPECT_EQ(r.status, 1);
  expect_one_line_error(r, "load", "line 10: bad escape in the data (4 records stored before it; the rest not)",
                        "damaged line");
  ProgramResult d = cli({"--db", "cut", "dump"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("k3\tv\n"), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find("k4"), std::string::npos) << "the unfinished batch was not stored: " << d.out;

  // Without --batch the load is all or nothing, so even the whole record k must not stay. The
  // header leaves out type and dbflags, yet the report has to be about the END line.
  ProgramResult cut = cli({"--db", "cut2", "load"}, "kestrune-dump 1\nDATA\nk\tv\n");
  EXPECT_EQ(cut.status, 1);
  expect_one_line_error(cut, "load", "without its END line", "cut off");
  ProgramResult none = cli({"--db", "cut2", "get", "k"});
  EXPECT_EQ(none.status, 1) << "a cut-off dump stores nothing";
}

// Both long runs draw a bar that ends at 100 %: a load measures the file it
// reads, a dump the records the database held when it began.
TEST_F(Cli, LongDumpsAndLoadsShowABarThatEndsFull) {
  std::string dump = "kestrune-dump 1\ntype=btree\ndbflags=0x0\nDATA\n";
  for (int i = 0; i < 3000; ++i) dump += "key" + std::to_string(100000 + i) + "\tvalue\n";
  dump += "END\n";
  std::string in_file = dir_.sub("long-in.dump");
  {
    std::ofstream out(in_file, std::ios::binary);
    out << dump;
  }
  // The order matters: dump reads the database that load has just filled.
  for (const char* command : {"load", "dump"}) {
    std::string file = std::string(command) == "load" ? in_file : dir_.sub("long-out.dump");
    ProgramResult r = cli({"--db", "long", "--progress", command, file});
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
    // The bar is redrawn after a carriage return, so the text after the last one is its final
    // state. If there were none, npos + 1 wraps to 0 and the whole text is checked.
    std::string last = r.err.substr(r.err.rfind('\r') + 1);
    EXPECT_EQ(last.rfind(std::string(command) + ": 3000 records [", 0), 0u) << command << ": " << r.err;
    EXPECT_NE(last.find("] 100%\n"), std::string::npos) << command << ": " << r.err;
  }
  // The dump can equal the input byte for byte because the keys run from key100000 to key102999,
  // all of one length, so their byte order is also their numeric order.
  EXPECT_EQ(read_file(dir_.sub("long-out.dump")), dump);
}

TEST_F(Cli, AStalledServerTimesOutAndAGoneServerIsReported) {
  ASSERT_EQ(cli({"--db", "t", "put", "k", "v"}).status, 0);
  // A stopped process keeps its listening sockets, and the kernel still completes connections to
  // them, so the tool is left waiting for a reply instead of being refused.
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  ProgramResult stalled = cli({"--db", "t", "--timeout", "300", "get", "k"});
  // The server is resumed before any result is checked, so a failed check can't leave it stopped.
  ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
  EXPECT_EQ(stalled.status, 1);
  expect_one_line_error(stalled, "get", "KDB_CLIENT_TIMEDOUT", "stalled server");
  EXPECT_LT(stalled.took, std::chrono::seconds(10)) << "--timeout bounds the wait";

  server_->kill_now();
  ProgramResult ping = cli({"ping"});
  EXPECT_EQ(ping.status, 1);
  // ping uses no home, so its report names the host alone; get, below, names the home it wanted as
  // well.
  expect_one_line_error(ping, "ping", "localhost: KDB_CLIENT_NOSERVER", "no server");
  ProgramResult get = cli({"--db", "t", "get", "k"});
  EXPECT_EQ(get.status, 1);
  expect_one_line_error(get, "get", "cannot reach home 'default' at localhost: KDB_CLIENT_NOSERVER", "no server");
}

// A record past one of the store's limits is refused (EINVAL from the
// server) with the limit in the tool's one line, and a long key shows only
// its first bytes.
TEST_F(Cli, ARecordPastALimitOfTheStoreSaysWhichLimit) {
  // These two puts create the databases whose limits are tested. The cases below don't repeat the
  // type options, since the databases already exist.
  ASSERT_EQ(cli({"--db", "sorted", "--dupsort", "put", "k", "v"}).status, 0);
  ASSERT_EQ(cli({"--db", "queue", "--type", "queue", "--re-len", "8", "put", "1", "v"}).status, 0);
  const std::string long_key(600, 'a');
  // The expected form of a long key: its first 32 bytes in quotes, then dots, so the 600-byte key
  // doesn't fill the line.
  const std::string shown = "'" + std::string(32, 'a') + "'...: ";
  // The cases at exactly 507 and 511 bytes must succeed, which pins the limits as inclusive; the
  // 600-byte ones show the refusal and its wording.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string line;  // the whole error line; empty for success
  } cases[] = {
      {"put", {"--db", "t", "put", long_key, "v"},
       "kestrune_db: put: " + shown + "key of 600 bytes is longer than the limit of 507 bytes\n"},
      {"get", {"--db", "t", "get", long_key},
       "kestrune_db: get: " + shown + "key of 600 bytes is longer than the limit of 507 bytes\n"},
      {"del", {"--db", "t", "del", long_key},
       "kestrune_db: del: " + shown + "key of 600 bytes is longer than the limit of 507 bytes\n"},
      {"a key at the limit", {"--db", "t", "put", std::string(507, 'b'), "v"}, ""},
      {"sorted duplicate", {"--db", "sorted", "put", "k", std::string(600, 'd')},
       "kestrune_db: put: 'k': sorted duplicate of 600 bytes is longer than the limit of 511 bytes\n"},
      {"sorted duplicate at the limit", {"--db", "sorted", "put", "k", std::string(511, 'd')}, ""},
      {"fixed-length record", {"--db", "queue", "put", "2", "twenty bytes of data"},
       "kestrune_db: put: '2': record of 20 bytes is longer than the fixed record length 8\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = cli(c.args);
    // The expected status follows from line: empty means 0, anything else 1. As the whole error
    // output is compared next, a success must also print no error.
    EXPECT_EQ(r.status, c.line.empty() ? 0 : 1) << c.label << ": " << r.err;
    EXPECT_EQ(r.err, c.line) << c.label;
  }
}

}  // namespace
}  // namespace kestrune::test
