// What Tab offers in the shell: command words first, options anywhere,
// nothing for operands or an option's argument.
#include "shell_completion.h"

#include <gtest/gtest.h>

namespace kestrune::tools {
namespace {

using Words = std::vector<std::string>;

TEST(ShellCompletion, CommandWordsOptionsAndNothingElse) {
  struct Case {
    const char* line;
    Words offered;
  } cases[] = {
      {"pi", {"ping"}},
      {"re", {"replica-add", "replica-remove", "replica-status", "reset", "restore"}},
      {"se", {"server-stat", "set"}},
      {"sh", {}},  // the shell does not nest
      {"--db x g", {"get"}},
      {"--hex --db x ", {"backup", "del", "drop", "dump", "exit", "get", "help", "list", "load", "ping", "put",
                         "quit", "replica-add", "replica-remove", "replica-status", "reset", "restore", "server-stat", "set", "stat", "use"}},
      {"get --no-ov", {"--no-overwrite"}},
      {"--ho", {"--home", "--host"}},
      {"get pi", {}},        // an operand
      {"--db pi", {}},       // the argument of --db
      {"-- --ho", {}},       // operands after "--"
  };
  for (const Case& c : cases) EXPECT_EQ(completions_of(c.line), c.offered) << c.line;
}

}  // namespace
}  // namespace kestrune::tools
