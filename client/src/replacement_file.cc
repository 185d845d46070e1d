/*
 * Replaces a file by writing a new one beside it and renaming that over the target, whose name
 * thus holds the old contents or the new. create comes first, then install; the destructor unlinks
 * a temporary that was not installed.
 */
#include "kestrune/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_ops.h"

namespace kestrune {

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty() && !installed_) ::unlink(temporary_.c_str());
}

int ReplacementFile::create(const std::string& target, mode_t mode) {
  if (fd_ >= 0 || target.empty()) return EINVAL;
  std::string name = target + ".partial-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  fd_ = fd;
  temporary_ = std::move(name);
  target_ = target;
  // mkostemp makes it 0600; fchmod sets the bits the caller chose whatever
  // the umask.
  if (::fchmod(fd_, mode) != 0) return errno;
  return 0;
}

int ReplacementFile::install() {
  if (fd_ < 0 || installed_) return EINVAL;
  // Before the rename, so that a crash cannot leave the target's name on unwritten data.
  if (::fsync(fd_) != 0) return errno;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return errno;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return errno;
  installed_ = true;
  detail::sync_dir(detail::parent_of(target_));
  return 0;
}

}  // namespace kestrune
