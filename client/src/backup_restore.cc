// backup_restore: the payload of a checked backup file becomes dir/data.mdb.
// Everything is written into a temporary directory beside dir first, so
// that a file refused halfway leaves dir as it was.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "backup_file.h"
#include "file_ops.h"
#include "kestrune/backup.h"

namespace kestrune {
namespace {

using detail::base_of;
using detail::parent_of;
using detail::sync_dir;
using detail::write_all;

constexpr size_t kCopyBytes = size_t{1} << 20;

// Owns one descriptor and closes it on scope exit, so the early returns below release it. Copying
// is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership before closing, so the destructor does not close the number again, and
  // reports the error that the destructor would drop, which matters for a file just written.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// 0 with *state: 0 absent, 1 an empty directory, 2 a directory with entries;
// else ENOTDIR or the errno value of looking.
int look_at(const std::string& dir, int* state) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    *state = 0;
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  *state = 1;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      *state = 2;
      break;
    }
  }
  ::closedir(d);
  return 0;
}

// The temporary directory beside the target and what is in it; removed
// unless it (or its data file) was moved into place.
class Staging {
 public:
  ~Staging() {
    // The file goes first because rmdir refuses a directory with entries. If the file was never
    // created, unlink just fails and the result is ignored.
    if (!data_.empty()) ::unlink(data_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  int create(const std::string& target) {
    // mkdtemp replaces the six X in place, so name must be writable and holds the real path
    // afterwards. The place beside the target matters because rename cannot cross file systems.
    std::string name = parent_of(target) + "/." + base_of(target) + ".restore-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return errno;
    dir_ = name;
    // mkdtemp makes it 0700; a home gets the usual mode under the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::chmod(dir_.c_str(), 0777 & ~mask);
    data_ = dir_ + "/data.mdb";
    return 0;
  }
  const std::string& dir() const { return dir_; }
  const std::string& data() const { return data_; }
  // The staged directory is now the home itself, so both paths are forgotten; otherwise the
  // destructor would act on names that are no longer its own.
  void dir_moved() {
    dir_.clear();
    data_.clear();
  }
  // Only the file has left: dir_ stays set, so the destructor still removes the emptied directory.
  void data_moved() { data_.clear(); }

 private:
  std::string dir_;
  std::string data_;
};

void say(std::string* detail, const std::string& text) {
  if (detail != nullptr) *detail = text;
}

// Copies the payload from in to out, checking its length and checksum.
int copy_payload(int in, int out, const BackupHeader& h, std::string* detail) {
  std::vector<char> buffer(kCopyBytes);
  uint64_t copied = 0;
  uint32_t crc = 0;
  // With 1,500,000 payload bytes, full reads bring 1,048,576 and then 451,424, and a read of 0
  // ends the loop. The checksum is carried from block to block, so short reads do not change it.
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      say(detail, std::string("cannot read the backup: ") + std::strerror(e));
      return e;
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // Tested before the write, so a block that runs past the stated length is not written, and an
    // overlong file is refused without being read to its end.
    if (copied > h.payload_bytes) {
      say(detail, "damaged: more than the " + std::to_string(h.payload_bytes) + " payload bytes its header gives");
      return KDB_BACKUP_DAMAGED;
    }
    crc = backup_crc32c(crc, buffer.data(), static_cast<size_t>(n));
    if (const int e = write_all(out, buffer.data(), static_cast<size_t>(n)); e != 0) {
      say(detail, std::string("cannot write the restored data file: ") + std::strerror(e));
      return e;
    }
  }
  if (copied < h.payload_bytes) {
    say(detail, "cut off: " + std::to_string(copied) + " of " + std::to_string(h.payload_bytes) + " payload bytes");
    return KDB_BACKUP_DAMAGED;
  }
  // Known only after the last block, when the whole payload is already written, so the caller must
  // not move the file into place before this function answers 0.
  if (crc != h.payload_crc) {
    say(detail, "damaged: the payload's checksum differs from its header's");
    return KDB_BACKUP_DAMAGED;
  }
  return 0;
}

// Whether a process has the home in dir open: LMDB holds a shared lock on
// its lock file for as long as a process has the environment open, so a
// write lock on it would be refused. Asked with F_GETLK, which takes
// nothing. 0 with *open set, or the errno value of looking.
int home_open_elsewhere(const std::string& dir, bool* open) {
  *open = false;
  const std::string lock = dir + (dir.back() == '/' ? "" : "/") + "lock.mdb";
  Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  if (::fcntl(fd.get(), F_GETLK, &l) != 0) return errno;
  *open = l.l_type != F_UNLCK;
  return 0;
}

// A home that a process has open must not change under it: a server keeps
// serving the old data file and loses what it acknowledges afterwards.
// 0, or EBUSY (or the errno value of looking) with *detail set.
int refuse_open_home(const std::string& target, std::string* detail) {
  bool open = false;
  int rc = home_open_elsewhere(target, &open);
  if (rc != 0) {
    *detail = "cannot tell whether a process has " + target + " open: " + std::strerror(rc);
    return rc;
  }
  if (!open) return 0;
  *detail = target + " is open in another process (stop the server of that home first, or restore into a new folder)";
  return EBUSY;
}

}  // namespace

// Checks the header alone; the payload is not read, so 0 does not mean that the file can be
// restored.
int backup_read_header(const char* path, BackupHeader* header, std::string* detail) {
  if (path == nullptr || header == nullptr) return EINVAL;
  std::string ignored;
  if (detail == nullptr) detail = &ignored;
  try {
    Fd in(::open(path, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      const int e = errno;
      *detail = std::string("cannot open it: ") + std::strerror(e);
      return e;
    }
    return detail::read_backup_header(in.get(), header, detail);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int backup_restore(const char* path, const char* dir, bool force, BackupHeader* header, std::string* detail) {
  if (path == nullptr || dir == nullptr || *dir == '\0') return EINVAL;
  std::string ignored;
  if (detail == nullptr) detail = &ignored;
  try {
    const std::string target = dir;
    Fd in(::open(path, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      const int e = errno;
      *detail = std::string("cannot open the backup: ") + std::strerror(e);
      return e;
    }
    BackupHeader h;
    int rc = detail::read_backup_header(in.get(), &h, detail);
    if (rc != 0) return rc;
    int state = 0;
    if ((rc = look_at(target, &state)) != 0) {
      *detail = target + ": " + std::strerror(rc);
      return rc;
    }
    if (state == 2 && (rc = refuse_open_home(target, detail)) != 0) return rc;
    if (state == 2 && !force) {
      *detail = target + " is not empty (--force replaces the home in it)";
      return EEXIST;
    }
    Staging staging;
    if ((rc = staging.create(target)) != 0) {
      *detail = "cannot make a directory beside " + target + ": " + std::strerror(rc);
      return rc;
    }
    {
      Fd out(::open(staging.data().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
      if (out.get() < 0) {
        rc = errno;
        *detail = std::string("cannot write the restored data file: ") + std::strerror(rc);
        return rc;
      }
      if ((rc = copy_payload(in.get(), out.get(), h, detail)) != 0) return rc;
      if (::fsync(out.get()) != 0 || (rc = out.close()) != 0) {
        rc = rc != 0 ? rc : errno;
        *detail = std::string("cannot write the restored data file: ") + std::strerror(rc);
        return rc;
      }
    }
    sync_dir(staging.dir());
    // Looked at again: the directory may have changed while the payload
    // was checked.
    if ((rc = look_at(target, &state)) != 0) {
      *detail = target + ": " + std::strerror(rc);
      return rc;
    }
    if (state == 2 && (rc = refuse_open_home(target, detail)) != 0) return rc;
    if (state == 2 && !force) {
      *detail = target + " is not empty (--force replaces the home in it)";
      return EEXIST;
    }
    if (state != 2) {
      // A directory renamed onto an empty one replaces it.
      if (::rename(staging.dir().c_str(), target.c_str()) != 0) {
        rc = errno;
        *detail = "cannot move the restored home to " + target + ": " + std::strerror(rc);
        return rc;
      }
      staging.dir_moved();
    } else {
      const std::string data = target + (target.back() == '/' ? "" : "/") + "data.mdb";
      if (::rename(staging.data().c_str(), data.c_str()) != 0) {
        rc = errno;
        *detail = "cannot move the restored data file to " + data + ": " + std::strerror(rc);
        return rc;
      }
      staging.data_moved();
      // The old lock file describes readers of the old data file.
      const std::string lock = target + (target.back() == '/' ? "" : "/") + "lock.mdb";
      if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
        rc = errno;
        *detail = "cannot remove " + lock + ": " + std::strerror(rc);
        return rc;
      }
      sync_dir(target);
    }
    sync_dir(parent_of(target));
    if (header != nullptr) *header = std::move(h);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace kestrune
