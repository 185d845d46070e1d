// Progress of a long dump or load, on standard error.
//
// Nothing shows for the first kQuietRecords records, so short runs stay
// silent; after that the line is redrawn (with a carriage return) at most
// ten times a second. With a known total (a load from a regular file, in
// bytes; a dump, in records) it is a bar with a percentage, else a running
// count.
#ifndef KESTRUNE_TOOLS_PROGRESS_H
#define KESTRUNE_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "options.h"

namespace kestrune::tools {

// Whether dump, load and backup draw their progress without --progress:
// only when err_fd is a terminal and records_fd is not that same terminal,
// so that a bar never lands among the records a dump writes there or the
// dump a user types there. records_fd -1: the records go to (or come from)
// a file the command opens itself.
bool progress_by_default(int records_fd, int err_fd);

// The descriptor that carries o's records: in_fd for a load from standard
// input, out_fd for a dump to standard output (and for every command whose
// results go there), -1 for a dump, load or backup that names its FILE.
int records_fd_of(const Options& o, int in_fd, int out_fd);

class Progress {
 public:
  static constexpr uint64_t kQuietRecords = 2000;

  // enabled: draw at all (progress_by_default, or --progress).
  Progress(std::FILE* out, bool enabled, std::string what);
  // Sets the amount of work when it is known (0: unknown).
  void set_total(uint64_t total) { total_ = total; }
  // After each record: records so far and, with a total, work done so far.
  void update(uint64_t records, uint64_t done);
  // Ends the line if anything was drawn.
  void finish(uint64_t records, uint64_t done);

  // The line for these figures (without the leading carriage return).
  static std::string render(const std::string& what, uint64_t records, uint64_t done, uint64_t total);

 private:
  void draw(uint64_t records, uint64_t done);

  std::FILE* out_;
  bool enabled_;
  std::string what_;
  uint64_t total_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace kestrune::tools

#endif
