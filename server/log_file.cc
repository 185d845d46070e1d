/*
 * Writes the one-line start-up record, replacing whatever the file held before.
 */
#include "server/log_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kestrune {

int write_log_file(const char* name, const char* path) {
  std::FILE* file = std::fopen(path, "w");
  if (file != nullptr) {
    time_t now = time(nullptr);
    const char* when = ctime(&now);
    unsigned long pid = static_cast<unsigned long>(getpid());
    (void)std::fprintf(file, "%s: %lu %s", name, pid, when != nullptr ? when : "\n");
    // Buffered text may reach the disk only at this close, so its failure is reported just like a
    // failed open.
    if (std::fclose(file) != EOF) return 0;
  }
  std::fprintf(stderr, "%s: %s: %s\n", name, path, std::strerror(errno));
  return 1;
}

}  // namespace kestrune
