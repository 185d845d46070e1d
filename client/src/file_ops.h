// Small file-system steps the backup code shares: path pieces, whole
// writes and directory flushes.
#ifndef KESTRUNE_CLIENT_FILE_OPS_H
#define KESTRUNE_CLIENT_FILE_OPS_H

#include <cstddef>
#include <string>

namespace kestrune::detail {

// The directory that holds path ("." for a bare name, "/" at the root);
// trailing slashes of path are ignored.
std::string parent_of(const std::string& path);
// The last component of path, trailing slashes ignored.
std::string base_of(const std::string& path);

// Writes all n bytes to fd, again after EINTR. 0, or the errno value of
// the write that failed (what came before it stays written).
int write_all(int fd, const char* data, size_t n);

// Flushes dir's entries so that a rename or create in it survives a crash.
// Best effort: a directory that cannot be opened or flushed is left as is.
void sync_dir(const std::string& dir);

}  // namespace kestrune::detail

#endif
