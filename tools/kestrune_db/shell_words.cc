/*
 * Splits a line into words in one pass from left to right, each turn of the loop consuming a
 * blank, a quoted part, an escaped character or a plain one. Parts append to one pending word
 * until an unquoted blank or the end of the line hands it over, so a'b c'd gives the single word
 * "ab cd". On failure, words already finished stay in the output.
 */
#include "shell_words.h"

namespace kestrune::tools {

bool split_words(std::string_view line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  std::string word;
  bool in_word = false;  // a word has begun, perhaps an empty quoted one
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words->push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        *error = "a ' is not closed";
        return false;
      }
      word.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
        word += line[j];
      }
      if (j >= line.size()) {
        *error = "a \" is not closed";
        return false;
      }
      in_word = true;
      i = j + 1;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) {
        *error = "a \\ ends the line";
        return false;
      }
      word += line[i + 1];
      in_word = true;
      i += 2;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words->push_back(std::move(word));
  return true;
}

}  // namespace kestrune::tools
