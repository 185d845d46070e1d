#include "server/journal_priorities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrune {
namespace {

// The state of one prefixed stream; lives as long as the process.
struct PrefixedStream {
  int fd;
  const char* prefix;
  bool at_line_start = true;
};

bool write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

ssize_t write_prefixed(void* cookie, const char* bytes, size_t size) {
  auto* stream = static_cast<PrefixedStream*>(cookie);
  std::string out;
  out.reserve(size + 8);
  for (size_t i = 0; i < size; ++i) {
    if (stream->at_line_start) out += stream->prefix;
    out += bytes[i];
    stream->at_line_start = bytes[i] == '\n';
  }
  return write_all(stream->fd, out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
}

bool names_descriptor(const char* journal_stream, int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  // "DEVICE:INODE" in decimal, nothing around them: a value out of range
  // or with a sign names no descriptor.
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const char* end = journal_stream + std::strlen(journal_stream);
  const auto [colon, device_error] = std::from_chars(journal_stream, end, device);
  if (device_error != std::errc{} || colon == end || *colon != ':') return false;
  const auto [rest, inode_error] = std::from_chars(colon + 1, end, inode);
  if (inode_error != std::errc{} || rest != end) return false;
  return device == status.st_dev && inode == status.st_ino;
}

// A stream on `fd` with `prefix` before each line, or null.
FILE* open_prefixed(int fd, const char* prefix, int buffering) {
  static PrefixedStream streams[2] = {{1, nullptr}, {2, nullptr}};
  PrefixedStream* stream = &streams[fd == 2 ? 1 : 0];
  stream->prefix = prefix;
  cookie_io_functions_t functions{};
  functions.write = write_prefixed;
  FILE* file = fopencookie(stream, "w", functions);
  if (file != nullptr) std::setvbuf(file, nullptr, buffering, 0);
  return file;
}

}  // namespace

void mark_priorities_for_journal() {
  const char* journal_stream = std::getenv("JOURNAL_STREAM");
  if (journal_stream == nullptr) return;
  if (names_descriptor(journal_stream, STDERR_FILENO)) {
    // Unbuffered like the stream it stands for: an error is out before the
    // process ends, however it ends.
    if (FILE* file = open_prefixed(STDERR_FILENO, "<3>", _IONBF)) stderr = file;
  }
  if (names_descriptor(journal_stream, STDOUT_FILENO)) {
    std::fflush(stdout);
    if (FILE* file = open_prefixed(STDOUT_FILENO, "<6>", _IOLBF)) stdout = file;
  }
}

}  // namespace kestrune
