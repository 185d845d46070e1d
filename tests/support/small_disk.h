// A tmpfs of a given size mounted at a fresh directory, for tests of a home
// whose disk fills. Mounting needs the test host's own mount namespace as
// root (tests/isolated/run gives both); a test skips when mounted() is false.
#ifndef KESTRUNE_TESTS_SUPPORT_SMALL_DISK_H
#define KESTRUNE_TESTS_SUPPORT_SMALL_DISK_H

#include <sys/mount.h>

#include <cerrno>
#include <string>

#include "server_process.h"

namespace kestrune::test {

// Mounts the tmpfs at construction (size as mount(8) takes it: "6m") and
// unmounts it at destruction.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size) : point_(dir_.sub("disk", true)) {
    std::string options = std::string("size=") + size;
    if (::mount("tmpfs", point_.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
    error_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // The mount's errno when mounted() is false.
  int error() const { return error_; }
  std::string path(const std::string& name) const { return point_ + "/" + name; }

 private:
  TempDir dir_;
  std::string point_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace kestrune::test

#endif
