// A file that is written whole or not at all. The bytes go into a
// temporary file beside the target ("TARGET.partial-XXXXXX"), which takes
// the target's place by rename only once it is complete and on disk; until
// then, and after any failure, the target stays exactly as it was. Backups
// and dumps are written this way.
#ifndef KESTRUNE_REPLACEMENT_FILE_H
#define KESTRUNE_REPLACEMENT_FILE_H

#include <sys/types.h>

#include <string>

namespace kestrune {

class ReplacementFile {
 public:
  ReplacementFile() = default;
  // Closes the temporary file and removes it unless install() put it in
  // place.
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Makes the temporary file beside target with the permission bits mode
  // (taken as they are, not through the umask). 0, or the errno value with
  // nothing made.
  int create(const std::string& target, mode_t mode);
  // The temporary file's descriptor, owned by this object; -1 before create.
  int fd() const { return fd_; }
  const std::string& temporary_path() const { return temporary_; }

  // Flushes the temporary file to disk, closes it, renames it over the
  // target and flushes the directory. 0, or the errno value of the step
  // that failed; the temporary file is then removed (at the latest by the
  // destructor) and the target left as it was.
  int install();

 private:
  std::string target_, temporary_;
  int fd_ = -1;
  bool installed_ = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_REPLACEMENT_FILE_H
