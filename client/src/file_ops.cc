/*
 * Splits paths as plain text, without looking at the disk, and wraps the POSIX calls for whole
 * writes and directory flushes.
 */
#include "file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::detail {
namespace {

// Stops at one character, so "/" and "//" both end as "/" and not as an empty string.
std::string without_trailing_slashes(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string parent_of(const std::string& path) {
  const std::string p = without_trailing_slashes(path);
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::string p = without_trailing_slashes(path);
  const size_t slash = p.find_last_of('/');
  // "/a/b/" gives "b"; for "/" the slash is at 0 and the name is empty.
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than asked, so the next round goes on from there.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace kestrune::detail
