// The access file and the grants of the configuration file: what a file
// grants whom, where, each kind of bad file refused with the line to blame,
// and the rules' lookups (admin implies write implies read; a database's
// rights add to its home's; "*" is every home).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "handles/caller_rights.h"
#include "server/access_file.h"
#include "server/server_config.h"

namespace kestrune {
namespace {

// Each test gets a directory of its own and one path in it. read() replaces the file at that path
// before parsing, so a test can go through many texts without one leaking into the next.
class AccessFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kestrune_access_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/access.toml";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty directory.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  int read(const std::string& text, std::shared_ptr<AccessRules>* rules, std::string* error) {
    // The stream is a temporary that is flushed and closed at the semicolon, so the parser on the
    // next line finds the whole text. Opening it truncates what an earlier call wrote.
    std::ofstream(path_) << text;
    return read_access_file(path_, rules, error);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(AccessFile, GrantsByPrincipalHomeAndDatabase) {
  std::shared_ptr<AccessRules> rules;
  std::string error;
  // Alice has two grants on one home, one for all of it and one for a single database, to show how
  // they add up. The last grant names "read" twice, which is accepted and gives no more than
  // naming it once.
  ASSERT_EQ(read("# who may do what\n"
                 "[[grant]]\n"
                 "principal = \"alice\"\n"
                 "home = \"orders\"\n"
                 "rights = [\"read\"]\n"
                 "[[grant]]\n"
                 "principal = \"alice\"\n"
                 "home = \"orders\"\n"
                 "database = \"ledger.db\"\n"
                 "rights = [\"write\"]\n"
                 "[[grant]]\n"
                 "principal = \"uid:1000\"\n"
                 "home = \"*\"\n"
                 "rights = [\"admin\"]\n"
                 "[[grant]]\n"
                 "principal = \"anonymous\"\n"
                 "home = \"public\"\n"
                 "rights = [\"read\", \"read\"]\n",
                 &rules, &error),
            0)
      << error;
  ASSERT_NE(rules, nullptr);
  const uint32_t kRead = kRightRead;
  // The grant on ledger.db lists "write" alone, yet the lookups must return both bits.
  const uint32_t kWrite = kRightRead | kRightWrite;
  struct Case {
    const char* label;
    uint32_t got;
    uint32_t expected;
  };
  // For ledger.db the home's read and the database's write combine; other.db and a null name match
  // the home's grant alone and stay at read. on_home leaves database grants out, while anywhere_in
  // takes them in and so reports write. A null home gets 0 even from a grant on "*".
  const Case cases[] = {
      {"alice on orders as a whole", rules->on_home("alice", "orders"), kRead},
      {"alice on orders/ledger.db", rules->on_database("alice", "orders", "ledger.db"), kWrite},
      {"alice on orders/other.db", rules->on_database("alice", "orders", "other.db"), kRead},
      {"alice on orders/no name", rules->on_database("alice", "orders", nullptr), kRead},
      {"alice anywhere in orders", rules->anywhere_in("alice", "orders"), kWrite},
      {"alice on public", rules->anywhere_in("alice", "public"), 0},
      {"alice on the server", rules->on_server("alice"), 0},
      {"uid:1000 on any home", rules->on_database("uid:1000", "public", "x.db"), kAllRights},
      {"uid:1000 on the server", rules->on_server("uid:1000"), kAllRights},
      {"uid:1000 on no home", rules->anywhere_in("uid:1000", nullptr), 0},
      {"anonymous on public", rules->on_home("anonymous", "public"), kRead},
      {"a principal is matched exactly", rules->anywhere_in("Alice", "orders"), 0},
      {"no grant, no right", rules->anywhere_in("bob", "orders"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.label;

  // A file without a grant is valid and grants nothing.
  ASSERT_EQ(read("# nobody yet\n", &rules, &error), 0) << error;
  // The pointer still held the four grants of the first text, so an empty list also shows that a
  // successful read replaces the caller's rules.
  EXPECT_TRUE(rules->grants().empty());
}

TEST_F(AccessFile, EachFaultIsRefusedWithItsLine) {
  struct Case {
    const char* text;
    const char* expected;  // what follows "PATH:"
  };
  const Case cases[] = {
      {"[[grant]]\nprincipal = \"a\"\nhome = \"h\"\n", "1: [[grant]] without rights"},
      {"[[grant]]\nhome = \"h\"\nrights = [\"read\"]\n", "1: [[grant]] without a principal"},
      {"[[grant]]\nprincipal = \"a\"\nrights = [\"read\"]\n", "1: [[grant]] without a home"},
      {"[[grant]]\nprincipal = \"a\"\nhome = \"h\"\nrights = [\"read\", \"delete\"]\n",
       "4: a right is \"read\", \"write\" or \"admin\""},
      {"[[grant]]\nprincipal = \"a\"\nhome = \"h\"\nrights = []\n", "4: rights must name at least one right"},
      {"[[grant]]\nprincipal = \"a\"\nhome = \"h\"\nrights = \"read\"\n", "4: rights must be a list"},
      {"[[grant]]\nprincipal = \"\"\nhome = \"h\"\nrights = [\"read\"]\n", "2: principal must be a non-empty string"},
      {"[[grant]]\nprincipal = \"a\"\nhome = 7\nrights = [\"read\"]\n", "3: home must be a non-empty string"},
      {"\n[[grant]]\nprincipal = \"a\"\nhome = \"h\"\nuser = \"b\"\nrights = [\"read\"]\n",
       "5: unknown key 'user' in [[grant]]"},
      {"port = 1\n", "1: unknown key 'port' (an access file holds [[grant]] tables)"},
      {"grant = \"everyone\"\n", "1: grant must be [[grant]] tables"},
      {"[[grant]\n", "1: "},  // not TOML at all
  };
  for (const Case& c : cases) {
    std::shared_ptr<AccessRules> rules;
    std::string error;
    EXPECT_EQ(read(c.text, &rules, &error), 1) << c.text;
    // With position 0, rfind can match only at the start, so this is a prefix test. The malformed
    // row needs that: it fixes the line but not the parser's wording.
    EXPECT_EQ(error.rfind(path_ + ":" + c.expected, 0), 0u) << c.text << "\n-> " << error;
  }
  std::shared_ptr<AccessRules> rules;
  std::string error;
  EXPECT_EQ(read_access_file(dir_ + "/missing.toml", &rules, &error), 1);
  // A file that can't be opened has no line to blame, so the system's error text follows the path
  // directly.
  EXPECT_EQ(error, dir_ + "/missing.toml: No such file or directory");
}

TEST_F(AccessFile, TheConfigurationFileNamesTheAccessFileOrHoldsTheGrants) {
  ServerConfig config;
  std::string error;
  std::ofstream(path_) << "access_file = \"/etc/kestrune/access.toml\"\n";
  ASSERT_EQ(read_server_config(path_, &config, &error), 0) << error;
  EXPECT_EQ(config.access_file, "/etc/kestrune/access.toml");
  EXPECT_FALSE(config.grants);

  // A fresh config for each text keeps a value read earlier from passing for one of this text.
  ServerConfig with_grants;
  std::ofstream(path_) << "port = 7\n[[grant]]\nprincipal = \"alice\"\nhome = \"*\"\nrights = [\"write\"]\n";
  ASSERT_EQ(read_server_config(path_, &with_grants, &error), 0) << error;
  ASSERT_TRUE(with_grants.grants);
  ASSERT_EQ(with_grants.grants->size(), 1u);
  // Two rules meet here: "*" covers a home named nowhere in the file, and "write" alone yields
  // read as well.
  EXPECT_EQ(access_rules_from(*with_grants.grants)->on_home("alice", "any"), kRightRead | kRightWrite);

  ServerConfig both;
  std::ofstream(path_) << "access_file = \"/x\"\n"
                          "[[grant]]\nprincipal = \"a\"\nhome = \"*\"\nrights = [\"read\"]\n";
  EXPECT_EQ(read_server_config(path_, &both, &error), 1);
  EXPECT_NE(error.find("access_file and [[grant]] tables"), std::string::npos) << error;

  ServerConfig bad;
  std::ofstream(path_) << "[[grant]]\nprincipal = \"a\"\nhome = \"*\"\nrights = [\"all\"]\n";
  EXPECT_EQ(read_server_config(path_, &bad, &error), 1);
  // Grants in the configuration file are held to the same wording and line count as those in an
  // access file.
  EXPECT_EQ(error, path_ + ":4: a right is \"read\", \"write\" or \"admin\"");
}

}  // namespace
}  // namespace kestrune
