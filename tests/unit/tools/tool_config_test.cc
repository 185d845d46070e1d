// The tool's configuration file: what it sets, what it refuses, and that
// the command line still wins.
#include "tool_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kestrune::tools {
namespace {

// Gives each test a new directory of its own, removed with all its contents afterwards.
class ToolConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array rather than a
    // pointer to a literal.
    char pattern[] = "/tmp/kestrune-tool-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string write(const std::string& text) {
    const std::string path = dir_ + "/kestrune_db.toml";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is returned. Opening truncates, so a second call replaces the first text.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(ToolConfigTest, SetsTheConnectionDefaults) {
  ToolConfig config;
  std::string error;
  ASSERT_EQ(read_tool_config(write("host = \"db1\"\nhome = \"orders\"\ntimeout = 2500\n"
                                   "socket = \"/run/s\"\ntls_cert = \"c.pem\"\ntls_key = \"k.pem\"\ntls_ca = \"ca.pem\"\n"),
                             &config, &error),
            0)
      << error;
  // The file's values become the base options, which parse_options then takes as its starting
  // point and overrides with the arguments.
  const Options o = options_from_config(config);
  EXPECT_EQ(o.host, "db1");
  EXPECT_EQ(o.home, "orders");
  EXPECT_EQ(o.timeout_ms, 2500u);
  EXPECT_EQ(o.socket, "/run/s");
  EXPECT_EQ(o.tls_certificate, "c.pem");
  EXPECT_EQ(o.tls_key, "k.pem");
  EXPECT_EQ(o.tls_ca, "ca.pem");

  // The command line wins over the file.
  std::string storage[] = {"kestrune_db", "--host", "db2", "ping"};
  // argv needs writable char pointers, so they point into storage, which must outlive the call.
  // The closing null is not part of the count of 4.
  char* argv[] = {storage[0].data(), storage[1].data(), storage[2].data(), storage[3].data(), nullptr};
  Options parsed;
  ASSERT_EQ(parse_options(4, argv, o, &parsed, &error), ParseResult::kRun) << error;
  EXPECT_EQ(parsed.host, "db2");
  EXPECT_EQ(parsed.home, "orders") << "what the command line does not say comes from the file";
}

TEST_F(ToolConfigTest, RefusesWhatItDoesNotKnowWithItsLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"host = \"h\"\nport = 1\n", ":2: unknown key 'port'"},
      {"host = 5\n", ":1: host must be a non-empty string"},
      {"tls_ca = \"\"\n", ":1: tls_ca must be a non-empty string"},
      {"timeout = 0\n", ":1: timeout must be a positive number of milliseconds"},
      {"host = \"h\n", ":1: "},
  };
  for (const Case& c : cases) {
    ToolConfig config;
    std::string error;
    EXPECT_EQ(read_tool_config(write(c.text), &config, &error), 1) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    EXPECT_FALSE(config.host.has_value()) << "nothing is taken from a file that is refused";
  }
}

TEST_F(ToolConfigTest, AMissingFileCountsOnlyWhenNamed) {
  Options base;
  std::string error;
  ASSERT_EQ(setenv("KESTRUNE_DB_CONFIG", "", 1), 0);
  // Points the default place at this test's new directory, so that a configuration belonging to
  // whoever runs the tests is not picked up.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir_.c_str(), 1), 0);
  EXPECT_EQ(load_tool_config(&base, &error), 0) << "no file at the default place: no configuration";
  EXPECT_EQ(base.host, "localhost");

  ASSERT_EQ(setenv("KESTRUNE_DB_CONFIG", (dir_ + "/absent.toml").c_str(), 1), 0);
  EXPECT_EQ(load_tool_config(&base, &error), 1) << "a file the user named must be there";
  EXPECT_NE(error.find("absent.toml"), std::string::npos) << error;
  // The environment is shared by the whole process, so both variables are removed for the tests
  // that follow.
  unsetenv("KESTRUNE_DB_CONFIG");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kestrune::tools
