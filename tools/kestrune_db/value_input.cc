/*
 * Reads a whole stream into a string in 64 KiB pieces, holding it to the limit twice: by the
 * reported size for a regular file, then by the bytes that really arrive.
 */
#include "value_input.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "command_support.h"

namespace kestrune::tools {

bool read_value(const std::string& path, std::FILE* in, size_t limit, std::string* out, std::string* error) {
  bool from_stdin = path == "-";
  std::string name = from_stdin ? "standard input" : quoted(path);
  FileCloser file(in, false);
  if (!from_stdin) {
    file.f = std::fopen(path.c_str(), "rb");
    if (file.f == nullptr) {
      *error = name + ": " + std::strerror(errno);
      return false;
    }
    file.owned = true;
  }
  auto too_large = [&] {
    *error = name + " holds more than " + std::to_string(limit) + " bytes, the most one put can carry";
    return false;
  };
  out->clear();
  struct stat st{};
  // Refuses an oversized regular file before reading it; a pipe or terminal has no such size and
  // relies on the loop's check.
  if (fstat(fileno(file.f), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<unsigned long long>(st.st_size) > limit) return too_large();
    out->reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file.f);
    if (n > 0) {
      if (out->size() + n > limit) return too_large();
      out->append(buffer, n);
    }
    // A short fread means end of file or an error; ferror below tells them apart.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.f)) {
    *error = name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace kestrune::tools
