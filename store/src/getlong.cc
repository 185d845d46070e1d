// Command-line number parsing and path helpers shared with the server.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrune/internal/compat.h"
#include "kestrune/store.h"

// Returns 0 with the number in *storep, or EINVAL after one line on stderr, leaving *storep alone.
// Both min and max are allowed values.
int __db_getlong(kestrune::Database*, const char* progname, const char* value, long min, long max,
                 long* storep) {
  const char* prog = progname != nullptr ? progname : "kestrune";
  if (value == nullptr) {
    std::fprintf(stderr, "%s: missing numeric argument\n", prog);
    return EINVAL;
  }
  // Only an optional sign and digits: strtol alone would accept leading
  // blanks and stop quietly at trailing junk.
  const char* p = value;
  if (*p == '-' || *p == '+') ++p;
  // Starts false for an empty string or a lone sign; "+42" passes, while " 42" and "4x" fail.
  bool digits = *p != '\0';
  for (; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
  if (!digits) {
    std::fprintf(stderr, "%s: \"%s\": not a decimal number\n", prog, value);
    return EINVAL;
  }
  // strtol leaves errno alone on success, so an old ERANGE would look like an overflow.
  errno = 0;
  long parsed = std::strtol(value, nullptr, 10);
  // An overflowing value is clamped to LONG_MAX or LONG_MIN, which could pass the range checks;
  // ERANGE catches it.
  if (errno == ERANGE || parsed < min) {
    if (errno == ERANGE && parsed == LONG_MAX) {
      std::fprintf(stderr, "%s: \"%s\": greater than the maximum %ld\n", prog, value, max);
    } else {
      std::fprintf(stderr, "%s: \"%s\": less than the minimum %ld\n", prog, value, min);
    }
    return EINVAL;
  }
  if (parsed > max) {
    std::fprintf(stderr, "%s: \"%s\": greater than the maximum %ld\n", prog, value, max);
    return EINVAL;
  }
  if (storep != nullptr) *storep = parsed;
  return 0;
}

// Points at the last slash inside path itself, "/b" for "/a/b", or null without one.
char* __db_rpath(const char* path) {
  if (path == nullptr) return nullptr;
  return const_cast<char*>(std::strrchr(path, '/'));
}
