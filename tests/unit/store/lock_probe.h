// What another process sees of a home's lock file: LMDB keeps a shared lock
// on its first byte for as long as a process has the home open, and a
// process that finds it free takes the home for unused and resets the
// reader table. fcntl locks are not seen from the process that holds them,
// so the look is taken from a child.
#ifndef KESTRUNE_TESTS_UNIT_STORE_LOCK_PROBE_H
#define KESTRUNE_TESTS_UNIT_STORE_LOCK_PROBE_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// True when a process other than this one would be refused a write lock on
// the first byte of home's lock.mdb.
inline bool lock_file_held_for_others(const std::string& home) {
  const std::string path = home + "/lock.mdb";
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &l) != 0) ::_exit(2);
    ::_exit(l.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

#endif
