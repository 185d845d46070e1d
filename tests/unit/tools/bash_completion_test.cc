// The bash completion file offers the tool's own commands and options: its
// lists are those of the parser's tables, and bash completes with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "options.h"

namespace kestrune::tools {
namespace {

std::string completion_file() {
  std::ifstream in(KESTRUNE_BASH_COMPLETION);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of `local NAME="..."` in the file.
std::set<std::string> local_list(const std::string& file, const std::string& name) {
  std::set<std::string> words;
  size_t at = file.find("local " + name + "=\"");
  if (at == std::string::npos) return words;
  at += name.size() + 8;
  std::istringstream list(file.substr(at, file.find('"', at) - at));
  for (std::string w; list >> w;) words.insert(w);
  return words;
}

TEST(BashCompletion, ListsTheParsersCommandsAndOptions) {
  std::string file = completion_file();
  ASSERT_FALSE(file.empty()) << KESTRUNE_BASH_COMPLETION;
  std::vector<std::string> commands = command_words(), options = option_words();
  EXPECT_EQ(local_list(file, "commands"), std::set<std::string>(commands.begin(), commands.end()));
  EXPECT_EQ(local_list(file, "options"), std::set<std::string>(options.begin(), options.end()));
  // The options that take an argument, as the loop that finds the command
  // word skips them.
  std::string taking;
  for (const std::string& o : options) {
    if (option_takes_argument(o)) taking += (taking.empty() ? "" : "|") + o;
  }
  EXPECT_NE(file.find("      " + taking + ") ((i++)) ;;"), std::string::npos) << taking;
}

std::string complete(const std::string& words, int current) {
  std::string script = "source '" + std::string(KESTRUNE_BASH_COMPLETION) + "'; COMP_WORDS=(" + words +
                       "); COMP_CWORD=" + std::to_string(current) + "; _kestrune_db; echo \"${COMPREPLY[*]}\"";
  setenv("KDB_SCRIPT", script.c_str(), 1);
  // Through the environment, so that no word needs quoting for a shell.
  std::FILE* p = popen("bash -c 'eval \"$KDB_SCRIPT\"'", "r");
  std::string out;
  if (p == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  return out;
}

TEST(BashCompletion, BashCompletesWithIt) {
  struct Case {
    const char* words;
    int current;
    const char* offered;
  } cases[] = {
      {"kestrune_db --db x g", 3, "get\n"},
      {"kestrune_db se", 1, "server-stat\n"},
      {"kestrune_db --no-ov", 1, "--no-overwrite\n"},
      {"kestrune_db --type q", 2, "queue\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.words, c.current), c.offered) << c.words;
}

}  // namespace
}  // namespace kestrune::tools
