#include "shell_completion.h"

#include <algorithm>

#include "options.h"

namespace kestrune::tools {

const char* const kShellCommandWords[6] = {"use", "set", "reset", "help", "quit", "exit"};

std::vector<std::string> completions_of(const std::string& before_cursor) {
  // Words as typed so far; quoting does not matter for the words completed.
  std::vector<std::string> words;
  std::string current;
  for (char c : before_cursor) {
    if (c == ' ' || c == '\t') {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  bool command_seen = false;
  bool options_ended = false;  // after "--" every word is an operand
  for (size_t i = 0; i < words.size(); ++i) {
    if (options_ended || words[i].rfind('-', 0) != 0) {
      command_seen = true;
    } else if (words[i] == "--") {
      options_ended = true;
    } else if (option_takes_argument(words[i])) {
      if (++i == words.size()) return {};  // the word typed is that option's argument
    }
  }
  std::vector<std::string> pool;
  if (!options_ended && current.rfind('-', 0) == 0) {
    pool = option_words();
  } else if (!command_seen) {
    pool = command_words();
    pool.insert(pool.end(), std::begin(kShellCommandWords), std::end(kShellCommandWords));
  }
  std::vector<std::string> out;
  for (const std::string& w : pool) {
    if (w.rfind(current, 0) == 0 && w != "shell") out.push_back(w);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrune::tools
