/*
 * Packs every home of a replica set member into one image, and replaces the homes' data files from
 * such an image. The image is a magic, a 4-byte home count, then for each home its name and a
 * compacted copy, both preceded by their length, and last a CRC-32C of all bytes before it;
 * numbers are little-endian. Both directions work on the same list of homes, whose handles
 * restoring closes and opens anew. A malformed image is refused with EINVAL while the homes are
 * still untouched, but a failure once replacement has begun ends the process.
 */
#include "server/replica_snapshots.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "admin/backup_sessions.h"
#include "platform/crc32c.h"
#include "platform/home_lookup.h"
#include "platform/library.h"
#include "platform/settings.h"
#include "server/shutdown.h"

namespace kestrune {
namespace {

constexpr char kMagic[4] = {'K', 'R', 'S', '1'};

// Lowest byte first: 258 in 4 bytes becomes 02 01 00 00.
void put_le(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// Reads what put_le wrote and moves *in past it. When too few bytes are left, neither *in nor *v
// changes. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over
// the higher bits.
bool take_le(std::string_view* in, int bytes, uint64_t* v) {
  if (in->size() < static_cast<size_t>(bytes)) return false;
  *v = 0;
  for (int i = 0; i < bytes; ++i) *v |= uint64_t{static_cast<unsigned char>((*in)[i])} << (8 * i);
  in->remove_prefix(bytes);
  return true;
}

// Appends the compacted copy of env's home to *out: written into an
// anonymous file, then read back.
int append_copy(Environment* env, std::string* out) {
  const int fd = memfd_create("kestrune-snapshot", MFD_CLOEXEC);
  if (fd < 0) return errno;
  EnvCopy* copy = nullptr;
  int rc = env_copy_prepare(env, &copy);
  if (rc == 0) rc = env_copy_write(copy, fd);
  env_copy_release(copy);
  struct stat st {};
  if (rc == 0 && fstat(fd, &st) != 0) rc = errno;
  if (rc == 0) {
    const size_t bytes = static_cast<size_t>(st.st_size);
    put_le(out, bytes, 8);
    // An offset, not a pointer, since resize may move the buffer.
    const size_t at = out->size();
    out->resize(at + bytes);
    for (size_t done = 0; rc == 0 && done < bytes;) {
      const ssize_t n = pread(fd, out->data() + at + done, bytes - done, static_cast<off_t>(done));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0) {
        // The file ended before the size fstat gave. Without an error here the loop would never
        // finish.
        rc = EIO;
      } else if (errno != EINTR) {
        rc = errno;
      }
    }
  }
  (void)close(fd);
  return rc;
}

// Writes bytes as path, whole or not at all: into a file beside it, flushed,
// then renamed over it.
int replace_file(const std::string& path, std::string_view bytes) {
  // In the same directory, so that the rename stays within one file system and swaps the file in
  // one step.
  const std::string temporary = path + ".restoring";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return errno;
  int rc = 0;
  for (size_t done = 0; rc == 0 && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      rc = errno;
    }
  }
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && rename(temporary.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) (void)unlink(temporary.c_str());
  return rc;
}

[[noreturn]] void stop_member(const std::string& why) {
  std::fprintf(stderr, "%s: %s; this member stops, and restores it again when restarted\n",
               prog_name != nullptr ? prog_name : "kestrune_db_svc", why.c_str());
  std::fflush(stderr);
  // From inside the engine's events: the exit handlers, which stop the
  // engine, must not run.
  std::_Exit(1);
}

}  // namespace

int open_member_home(SnapshotHome* home) {
  Environment* env = nullptr;
  int rc = library_env_create(&env, 0);
  if (rc != 0) return rc;
  uint64_t ceiling = lookup_home_map_ceiling(home->name.c_str());
  // The home's own ceiling goes first, then the server-wide one; with both 0 none is set. It is
  // set before the open.
  if (ceiling == 0) ceiling = map_ceiling;
  if (ceiling != 0) rc = env->set_map_ceiling(ceiling);
  if (rc == 0) rc = env->open(home->directory.c_str(), KDB_CREATE | KDB_INIT_MPOOL | KDB_INIT_TXN, 0);
  if (rc != 0) {
    (void)library_env_close(env, 0);
    return rc;
  }
  home->env = env;
  return 0;
}

// On failure *image is left partly filled, so only a return of 0 makes it usable.
int HomeSnapshots::snapshot(std::string* image) {
  try {
    image->clear();
    image->append(kMagic, sizeof kMagic);
    put_le(image, homes_->size(), 4);
    for (const SnapshotHome& home : *homes_) {
      put_le(image, home.name.size(), 4);
      image->append(home.name);
      const int rc = append_copy(home.env, image);
      if (rc != 0) return rc;
    }
    // The sum is computed before put_le appends it, so it covers everything but itself.
    put_le(image, crc32c(0, image->data(), image->size()), 4);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int HomeSnapshots::restore(std::string_view image) {
  // The 8 bytes are the count and the checksum: an image without homes has 12 bytes. Checking this
  // first keeps the subtractions below from wrapping around.
  if (image.size() < sizeof kMagic + 8 || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) return EINVAL;
  std::string_view tail = image.substr(image.size() - 4);
  uint64_t sum = 0;
  (void)take_le(&tail, 4, &sum);
  std::string_view in = image.substr(sizeof kMagic, image.size() - sizeof kMagic - 4);
  if (crc32c(0, image.data(), image.size() - 4) != sum) return EINVAL;
  uint64_t count = 0;
  if (!take_le(&in, 4, &count) || count != homes_->size()) return EINVAL;
  // Every copy is found and checked before any home is touched.
  std::vector<std::string_view> copies(homes_->size());
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t name_bytes = 0, data_bytes = 0;
    if (!take_le(&in, 4, &name_bytes) || in.size() < name_bytes) return EINVAL;
    const std::string_view name = in.substr(0, name_bytes);
    in.remove_prefix(name_bytes);
    if (!take_le(&in, 8, &data_bytes) || in.size() < data_bytes) return EINVAL;
    size_t at = 0;
    while (at < homes_->size() && (*homes_)[at].name != name) ++at;
    // Homes are matched by name, so their order in the image does not matter. A name this member
    // lacks is refused, as is another copy for a home that already has a non-empty one.
    if (at == homes_->size() || !copies[at].empty()) return EINVAL;
    copies[at] = in.substr(0, data_bytes);
    in.remove_prefix(data_bytes);
  }
  if (!in.empty()) return EINVAL;
  // LMDB must not have a data file replaced under it: nothing may hold a
  // home open but this member's own handle, which closes first.
  close_every_environment();
  backup_cancel_all(5000);
  // From here on a failure leaves homes that are neither the old state nor
  // the snapshot's: the member cannot go on applying.
  for (size_t i = 0; i < homes_->size(); ++i) {
    SnapshotHome& home = (*homes_)[i];
    (void)library_env_close(home.env, 0);
    // Pointers to the old environment are dead from here; open_member_home stores the new one only
    // when it succeeds.
    home.env = nullptr;
    int rc = replace_file(home.directory + "/data.mdb", copies[i]);
    if (rc != 0) stop_member("cannot restore the home " + home.directory + " from a snapshot: " + std::strerror(rc));
    if ((rc = open_member_home(&home)) != 0) {
      stop_member("cannot open the home " + home.directory + " restored from a snapshot: " + db_strerror(rc));
    }
  }
  if (__dbsrv_verbose) {
    std::printf("%s:  Restored %zu home(s) from a snapshot of the replica set\n",
                prog_name != nullptr ? prog_name : "kestrune_db_svc", homes_->size());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace kestrune
