#include "toml_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrune {

int read_toml_file(const std::string& path, toml::table* table, std::string* error) {
  // Read here rather than by the parser, so that a missing or unreadable
  // file is reported with the system's reason.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int why = errno != 0 ? errno : EIO;
    *error = path + ": " + std::strerror(why);
    return why;
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    const int why = errno != 0 ? errno : EIO;
    *error = path + ": " + std::strerror(why);
    return why;
  }
  const std::string text = content.str();
  toml::parse_result result = toml::parse(text, path);
  if (!result) {
    const toml::parse_error& failure = result.error();
    *error = path + ":" + std::to_string(failure.source().begin.line) + ": " + std::string(failure.description());
    return -1;
  }
  *table = std::move(result).table();
  return 0;
}

}  // namespace kestrune
