// A disk that loses, at a power cut, whatever was written since the last
// flush: preloaded into the server (LD_PRELOAD), it keeps beside the home's
// data file a model of what the disk holds for sure. The model starts as the
// file was when first opened; every write to the file through a descriptor
// opened O_DSYNC or O_SYNC enters it at once, every other write is kept in a
// journal of writes not yet flushed, and an fsync or fdatasync of any
// descriptor of the file moves the whole journal into it. After a kill, the
// model plus any part of the journal, applied in order, is a state a power
// cut could have left (tests/integration/power_loss/power_cut.h).
//
// KESTRUNE_FLUSH_MODEL names the directory of the model ("durable") and the
// journal ("pending"); without it the library only passes calls through.
// With KESTRUNE_FLUSH_MODEL_CUT_AT=n the power goes at the n-th flush of the
// file: the process kills itself (SIGKILL) in place of that flush, when the
// most writes wait for one.
// Each journal entry is the offset and length (8 bytes each, host order)
// followed by the bytes. The journal is appended to after the real write, so
// that a kill between the two leaves a write the journal lacks: dropping it
// is a state a power cut may leave too. The journal is moved into the model
// before the real flush: a write in the model that the real disk lacks
// could have reached it anyway.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kDataFile = "/data.mdb";

std::mutex g_mu;
// Descriptors of the data file: whether each writes through (O_DSYNC).
std::vector<signed char> g_tracked;  // by fd: 0 not the file, 1 buffered, 2 written through
bool g_model_started = false;

const char* model_dir() { return std::getenv("KESTRUNE_FLUSH_MODEL"); }

std::string model_path(const char* name) { return std::string(model_dir()) + "/" + name; }

// The model's own file work goes straight to the kernel, past this library.
int raw_open(const std::string& path, int flags, mode_t mode = 0600) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, mode));
}
ssize_t raw_pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  return syscall(SYS_pwrite64, fd, bytes, count, offset);
}
ssize_t raw_pread(int fd, void* bytes, size_t count, off_t offset) {
  return syscall(SYS_pread64, fd, bytes, count, offset);
}
ssize_t raw_write(int fd, const void* bytes, size_t count) { return syscall(SYS_write, fd, bytes, count); }
void raw_close(int fd) { syscall(SYS_close, fd); }

bool ends_with_data_file(const char* path) {
  const size_t n = std::strlen(path), m = std::strlen(kDataFile);
  return n >= m && std::strcmp(path + n - m, kDataFile) == 0;
}

// The file as first opened is on the disk: the model starts from it.
void start_model(const char* path) {
  if (g_model_started) return;
  g_model_started = true;
  const int from = raw_open(path, O_RDONLY);
  const int to = raw_open(model_path("durable"), O_WRONLY | O_CREAT | O_TRUNC);
  const int pending = raw_open(model_path("pending"), O_WRONLY | O_CREAT | O_TRUNC);
  if (from >= 0 && to >= 0) {
    std::vector<char> buffer(1 << 16);
    off_t at = 0;
    for (ssize_t n; (n = raw_pread(from, buffer.data(), buffer.size(), at)) > 0; at += n) {
      raw_pwrite(to, buffer.data(), static_cast<size_t>(n), at);
    }
  }
  for (int fd : {from, to, pending}) {
    if (fd >= 0) raw_close(fd);
  }
}

void note_open(int fd, const char* path, int flags) {
  if (fd < 0 || model_dir() == nullptr || !ends_with_data_file(path)) return;
  std::lock_guard<std::mutex> g(g_mu);
  start_model(path);
  if (static_cast<size_t>(fd) >= g_tracked.size()) g_tracked.resize(static_cast<size_t>(fd) + 1, 0);
  g_tracked[static_cast<size_t>(fd)] = (flags & (O_DSYNC | O_SYNC)) != 0 ? 2 : 1;
}

int tracked(int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < g_tracked.size() ? g_tracked[static_cast<size_t>(fd)] : 0;
}

// A write of count bytes at offset that reached the file.
void note_write(int fd, const void* bytes, size_t count, off_t offset) {
  std::lock_guard<std::mutex> g(g_mu);
  const int kind = tracked(fd);
  if (kind == 0 || count == 0) return;
  if (kind == 2) {
    const int durable = raw_open(model_path("durable"), O_WRONLY);
    if (durable >= 0) {
      raw_pwrite(durable, bytes, count, offset);
      raw_close(durable);
    }
    return;
  }
  const int pending = raw_open(model_path("pending"), O_WRONLY | O_APPEND);
  if (pending < 0) return;
  std::vector<char> entry(16 + count);
  const uint64_t head[2] = {static_cast<uint64_t>(offset), count};
  std::memcpy(entry.data(), head, 16);
  std::memcpy(entry.data() + 16, bytes, count);
  raw_write(pending, entry.data(), entry.size());
  raw_close(pending);
}

void note_writev(int fd, const iovec* iov, int count, off_t offset, ssize_t written) {
  for (int i = 0; i < count && written > 0; ++i) {
    const size_t n = std::min(static_cast<size_t>(written), iov[i].iov_len);
    note_write(fd, iov[i].iov_base, n, offset);
    offset += static_cast<off_t>(n);
    written -= static_cast<ssize_t>(n);
  }
}

unsigned long cut_at() {
  const char* text = std::getenv("KESTRUNE_FLUSH_MODEL_CUT_AT");
  return text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
}

// Every write not yet flushed enters the model.
void note_flush(int fd) {
  std::lock_guard<std::mutex> g(g_mu);
  if (tracked(fd) == 0) return;
  static unsigned long flushes = 0;
  static const unsigned long cut = cut_at();
  if (++flushes == cut) syscall(SYS_kill, getpid(), SIGKILL);
  const int pending = raw_open(model_path("pending"), O_RDWR);
  const int durable = raw_open(model_path("durable"), O_WRONLY);
  if (pending >= 0 && durable >= 0) {
    off_t at = 0;
    uint64_t head[2];
    std::vector<char> bytes;
    while (raw_pread(pending, head, 16, at) == 16) {
      bytes.resize(head[1]);
      if (raw_pread(pending, bytes.data(), head[1], at + 16) != static_cast<ssize_t>(head[1])) break;
      raw_pwrite(durable, bytes.data(), head[1], static_cast<off_t>(head[0]));
      at += static_cast<off_t>(16 + head[1]);
    }
    syscall(SYS_ftruncate, pending, 0);
  }
  for (int f : {pending, durable}) {
    if (f >= 0) raw_close(f);
  }
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);

// The mode argument, which reaches open only with flags that create a file.
mode_t created_mode(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int open_noted(OpenFunction next, const char* path, int flags, mode_t mode) {
  const int fd = next(path, flags, mode);
  note_open(fd, path, flags);
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static auto next = real<OpenFunction>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = created_mode(flags, args);
  va_end(args);
  return open_noted(next, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static auto next = real<OpenFunction>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = created_mode(flags, args);
  va_end(args);
  return open_noted(next, path, flags, mode);
}

int close(int fd) {
  static auto next = real<int (*)(int)>("close");
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (tracked(fd) != 0) g_tracked[static_cast<size_t>(fd)] = 0;
  }
  return next(fd);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t n = next(fd, bytes, count, offset);
  if (n > 0) note_write(fd, bytes, static_cast<size_t>(n), offset);
  return n;
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  const ssize_t n = next(fd, bytes, count, offset);
  if (n > 0) note_write(fd, bytes, static_cast<size_t>(n), offset);
  return n;
}

ssize_t write(int fd, const void* bytes, size_t count) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  const off_t offset = tracked(fd) != 0 ? lseek(fd, 0, SEEK_CUR) : 0;
  const ssize_t n = next(fd, bytes, count);
  if (n > 0) note_write(fd, bytes, static_cast<size_t>(n), offset);
  return n;
}

ssize_t writev(int fd, const iovec* iov, int count) {
  static auto next = real<ssize_t (*)(int, const iovec*, int)>("writev");
  const off_t offset = tracked(fd) != 0 ? lseek(fd, 0, SEEK_CUR) : 0;
  const ssize_t n = next(fd, iov, count);
  if (n > 0) note_writev(fd, iov, count, offset, n);
  return n;
}

ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) {
  static auto next = real<ssize_t (*)(int, const iovec*, int, off_t)>("pwritev");
  const ssize_t n = next(fd, iov, count, offset);
  if (n > 0) note_writev(fd, iov, count, offset, n);
  return n;
}

int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  note_flush(fd);
  return next(fd);
}

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  note_flush(fd);
  return next(fd);
}

}  // extern "C"
