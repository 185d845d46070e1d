// The words of a shell line: quotes and backslashes as in a simple shell,
// and the lines that cannot be split refused.
#include "shell_words.h"

#include <gtest/gtest.h>

namespace kestrune::tools {
namespace {

TEST(ShellWords, SplitsLikeASimpleShell) {
  // An empty pair of quotes still makes a word, and quoted and bare pieces that touch join into
  // one. Between double quotes a backslash escapes a quote or a backslash but stays before n;
  // between single quotes it is plain text. A # opens a comment where a word would start, not
  // inside a word or quotes.
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"get k", {"get", "k"}},
      {"  put\tk   v  ", {"put", "k", "v"}},
      {"put 'a key' \"a value\"", {"put", "a key", "a value"}},
      {"put '' \"\"", {"put", "", ""}},
      {"put 'it''s' x", {"put", "its", "x"}},
      {"put k\\ 1 v", {"put", "k 1", "v"}},
      {"put \"say \\\"hi\\\" \\\\ \\n\"", {"put", "say \"hi\" \\ \\n"}},
      {"put 'no \\ escapes \" here'", {"put", "no \\ escapes \" here"}},
      {"put a\"b c\"'d'", {"put", "ab cd"}},
      {"get k # the rest is a comment", {"get", "k"}},
      {"# a whole comment", {}},
      {"get k#not-a-comment '#'", {"get", "k#not-a-comment", "#"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(split_words(c.line, &words, &error)) << c.line << ": " << error;
    EXPECT_EQ(words, c.words) << c.line;
  }
}

TEST(ShellWords, RefusesUnclosedQuotesAndATrailingBackslash) {
  // In the third line the backslash escapes the closing quote, so the quotes stay open to the end.
  for (const char* line : {"put 'k v", "put \"k v", "put \"k\\\"", "put k\\"}) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_FALSE(split_words(line, &words, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

}  // namespace
}  // namespace kestrune::tools
