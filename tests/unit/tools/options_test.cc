// The command line: what runs, what is refused as a usage error.
#include "options.h"

#include <gtest/gtest.h>
#include <kestrune/store.h>

#include <initializer_list>

namespace kestrune::tools {
namespace {

// Builds an argument vector like the one main receives, runs parse_options on it and lets the
// tests compare the result code, the filled Options and the error text. The program name is put in
// front here, so tests list only the words a user would type. The shell tests bypass this helper:
// they call parse_settings to build session settings and parse_words to parse one line on top of
// them.
ParseResult parse(std::initializer_list<const char*> words, Options* o, std::string* error) {
  std::vector<std::string> storage{"kestrune_db"};
  for (const char* w : words) storage.emplace_back(w);
  std::vector<char*> argv;
  // The pointers are taken only after storage is complete, because growing the vector could move
  // the strings and leave earlier pointers dangling.
  for (auto& s : storage) argv.push_back(s.data());
  // As in main, argv ends with a null pointer that the count does not include.
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(storage.size()), argv.data(), o, error);
}

TEST(Options, CommandsWithTheirOperandsAndOptionsAnywhere) {
  Options o;
  std::string error;
  ASSERT_EQ(parse({"--db", "f", "put", "k", "v"}, &o, &error), ParseResult::kRun) << error;
  EXPECT_EQ(o.command, Command::kPut);
  EXPECT_EQ(o.args, (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(o.host, "localhost");
  EXPECT_EQ(o.home, "default");

  // Options may follow the operand, and both "--host h1" and "--home=h2" are accepted. The same
  // Options object is used again, so the check of args also shows that the operands of the
  // previous parse, k and v, were replaced and not added to.
  ASSERT_EQ(parse({"get", "k", "--db", "f", "--host", "h1", "--home=h2", "--hex", "--raw", "--timeout", "250"}, &o,
                  &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.command, Command::kGet);
  EXPECT_EQ(o.args, (std::vector<std::string>{"k"}));
  EXPECT_EQ(o.db, "f");
  EXPECT_EQ(o.host, "h1");
  EXPECT_EQ(o.home, "h2");
  EXPECT_EQ(o.encoding, Encoding::kHex);
  EXPECT_TRUE(o.raw);
  EXPECT_EQ(o.timeout_ms, 250u);

  ASSERT_EQ(parse({"--db", "f", "--type", "queue", "--re-len", "16", "--dupsort", "--progress", "--batch", "7",
                   "load", "in.dump"},
                  &o, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.type, KDB_QUEUE);
  EXPECT_EQ(o.re_len, 16u);
  EXPECT_TRUE(o.dupsort);
  EXPECT_TRUE(o.progress);
  EXPECT_EQ(o.batch, 7u);
  EXPECT_EQ(o.args, (std::vector<std::string>{"in.dump"}));

  // Without the "--" these two operands would look like options.
  ASSERT_EQ(parse({"--db", "f", "put", "--", "-k", "--v"}, &o, &error), ParseResult::kRun) << error;
  EXPECT_EQ(o.args, (std::vector<std::string>{"-k", "--v"})) << "after -- words are operands";

  ASSERT_EQ(parse({"ping"}, &o, &error), ParseResult::kRun) << "ping needs no database";
  ASSERT_EQ(parse({"--db", "f", "dump"}, &o, &error), ParseResult::kRun) << "dump to standard output";
}

TEST(Options, HelpWinsWhereverItStands) {
  Options o;
  std::string error;
  EXPECT_EQ(parse({"--help"}, &o, &error), ParseResult::kHelp);
  // A get without its key or --db would otherwise be a usage error; help is answered before such
  // checks count.
  EXPECT_EQ(parse({"get", "--help"}, &o, &error), ParseResult::kHelp);
  EXPECT_NE(std::string(usage_text()).find("Exit status"), std::string::npos);
}

// The data is a second operand, a file named by --value-file, or "-" in either position. In the
// last two forms args keeps only the key and value_file carries the source, so a caller can tell
// them apart by whether value_file is empty.
TEST(Options, PutTakesItsDataFromOneOfThreePlaces) {
  struct Case {
    std::initializer_list<const char*> words;
    std::vector<std::string> args;
    const char* value_file;
  } cases[] = {
      {{"--db", "f", "put", "k", "v"}, {"k", "v"}, ""},
      {{"--db", "f", "put", "k", "-"}, {"k"}, "-"},
      {{"--db", "f", "--value-file", "big.bin", "put", "k"}, {"k"}, "big.bin"},
      {{"--db", "f", "--value-file=-", "put", "k"}, {"k"}, "-"},
  };
  for (const Case& c : cases) {
    Options o;
    std::string error;
    ASSERT_EQ(parse(c.words, &o, &error), ParseResult::kRun) << error;
    EXPECT_EQ(o.args, c.args) << c.value_file;
    EXPECT_EQ(o.value_file, c.value_file);
  }
}

TEST(Options, VersionAndTheDefaultOfAWholeLoad) {
  Options o;
  std::string error;
  EXPECT_EQ(parse({"--version"}, &o, &error), ParseResult::kVersion);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(version_text().rfind("kestrune_db 1.", 0), 0u) << version_text();
  EXPECT_NE(version_text().find(KDB_VERSION_STRING), std::string::npos) << version_text();
  ASSERT_EQ(parse({"--db", "f", "load"}, &o, &error), ParseResult::kRun) << error;
  EXPECT_EQ(o.batch, 0u) << "a load is one transaction unless --batch says otherwise";
}

// The shell parses each line over its settings: a line's options hold for
// that line only, settings persist, and "shell" does not nest.
TEST(Options, ShellLinesParseOverTheSessionSettings) {
  // base holds the session's settings and is only read by the line parses; o and again receive the
  // results of two separate lines.
  Options base, o, again;
  std::string error;
  ASSERT_EQ(parse_settings({"--db", "s.db", "--hex"}, Options{}, &base, &error), ParseResult::kRun) << error;
  // This line overrides the database and the encoding and names a value file. None of the three
  // may show up in the next line, which is parsed over the same base.
  ASSERT_EQ(parse_words({"--db", "other.db", "--literal", "--value-file", "f", "put", "k"}, base, &o, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.db, "other.db");
  EXPECT_EQ(o.encoding, Encoding::kLiteral);
  EXPECT_EQ(o.value_file, "f");
  ASSERT_EQ(parse_words({"get", "6b"}, base, &again, &error), ParseResult::kRun) << error;
  EXPECT_EQ(again.db, "s.db") << "the line before changed nothing";
  EXPECT_EQ(again.encoding, Encoding::kHex);
  EXPECT_EQ(again.value_file, "");
  EXPECT_EQ(again.args, (std::vector<std::string>{"6b"}));

  EXPECT_EQ(parse_words({"shell"}, base, &o, &error), ParseResult::kUsageError);
  // --version is accepted on the command line but not inside a shell line.
  EXPECT_EQ(parse_words({"--version", "ping"}, base, &o, &error), ParseResult::kUsageError);
  EXPECT_EQ(parse_settings({"get", "k"}, base, &o, &error), ParseResult::kUsageError);
  EXPECT_NE(error.find("options only"), std::string::npos) << error;
  // A value file belongs to one put, so it is refused as a session setting even though it is an
  // option.
  EXPECT_EQ(parse_settings({"--value-file", "f"}, base, &o, &error), ParseResult::kUsageError);
}

TEST(Options, ErrorsShowUserWordsEscaped) {
  Options o;
  std::string error;
  // The word is an escape byte, "[2J" and a newline. Echoed raw, it would act on the terminal and
  // split the message in two.
  EXPECT_EQ(parse({"\x1b[2J\n"}, &o, &error), ParseResult::kUsageError);
  EXPECT_NE(error.find("'\\x1b[2J\\x0a'"), std::string::npos) << error;
  // Only printable ASCII, 0x20 to 0x7e, may appear. The unsigned type makes a high byte show as
  // 128 to 255 in the failure text, not as a negative number.
  for (unsigned char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(c) << " in " << error;
}

TEST(Options, UsageErrorsSayWhatIsWrong) {
  struct Case {
    // An initializer_list only refers to its words. Here they live as long as cases does, so a
    // Case must not be copied to somewhere that outlives the test.
    std::initializer_list<const char*> words;
    // A fragment of the expected message, enough to show that the right check refused the words.
    // For example, "put k" fails on its operand count here, while the same operand is accepted
    // once --value-file supplies the data.
    const char* says;
  } cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"--bogus", "ping"}, "unknown option"},
      {{"--db"}, "needs an argument"},
      {{"get", "k"}, "--db"},
      {{"--db", "f", "get"}, "wrong number"},
      {{"--db", "f", "put", "k"}, "wrong number"},
      {{"--db", "f", "put", "k", "v", "extra"}, "wrong number"},
      {{"--db", "f", "stat", "x"}, "wrong number"},
      {{"--db", "f", "--type", "tree", "stat"}, "unknown --type"},
      {{"--timeout", "0", "ping"}, "--timeout"},
      {{"--timeout", "10ms", "ping"}, "--timeout"},
      {{"--db", "f", "--batch", "-1", "load"}, "--batch"},
      {{"--db", "f", "--dup", "--dupsort", "load"}, "exclude"},
      {{"--db", "f", "--value-file", "v", "put", "k", "data"}, "exclude each other"},
      {{"--db", "f", "--value-file", "", "put", "k"}, "--value-file needs"},
  };
  for (const Case& c : cases) {
    // Fresh options for each case keep a setting such as --db from carrying over and hiding the
    // error under test.
    Options o;
    std::string error;
    std::string label;
    for (const char* w : c.words) label += std::string(w) + " ";
    EXPECT_EQ(parse(c.words, &o, &error), ParseResult::kUsageError) << label;
    EXPECT_NE(error.find(c.says), std::string::npos) << label << "-> " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
  }
}

}  // namespace
}  // namespace kestrune::tools
