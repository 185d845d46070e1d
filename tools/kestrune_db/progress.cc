/*
 * Shows the progress of a long run on one line that a carriage return rewrites in place, and
 * decides whether to show it by default. Figures passed to update must clear the record threshold
 * and then the redraw interval before draw prints what render formats. finish applies the same
 * threshold but no interval, so a shown line ends on the final figures.
 */
#include "progress.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::tools {

bool progress_by_default(int records_fd, int err_fd) {
  if (isatty(err_fd) != 1) return false;
  if (records_fd < 0) return true;
  struct stat records{}, err{};
  // A descriptor that fstat cannot examine counts as a different one, so the bar is shown.
  if (fstat(records_fd, &records) != 0 || fstat(err_fd, &err) != 0) return true;
  return records.st_dev != err.st_dev || records.st_ino != err.st_ino || records.st_rdev != err.st_rdev;
}

int records_fd_of(const Options& o, int in_fd, int out_fd) {
  bool names_file = !o.args.empty() && o.args[0] != "-";
  switch (o.command) {
    case Command::kDump: return names_file ? -1 : out_fd;
    case Command::kLoad: return names_file ? -1 : in_fd;
    case Command::kBackup: return -1;
    default: return out_fd;
  }
}

Progress::Progress(std::FILE* out, bool enabled, std::string what)
    : out_(out), enabled_(enabled), what_(std::move(what)) {}

std::string Progress::render(const std::string& what, uint64_t records, uint64_t done, uint64_t total) {
  std::string line = what + ": " + std::to_string(records) + " records";
  if (total > 0) {
    // Without this cap, kWidth - filled could go negative and become a huge string length. With
    // done 50 of 200, filled is 7 and percent 25.
    if (done > total) done = total;
    constexpr int kWidth = 30;
    int filled = static_cast<int>(done * kWidth / total);
    int percent = static_cast<int>(done * 100 / total);
    line += " [" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " + std::to_string(percent) + "%";
  }
  return line;
}

void Progress::draw(uint64_t records, uint64_t done) {
  std::fprintf(out_, "\r%s", render(what_, records, done, total_).c_str());
  std::fflush(out_);
  drawn_ = true;
}

void Progress::update(uint64_t records, uint64_t done) {
  if (!enabled_ || records <= kQuietRecords) return;
  auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  draw(records, done);
}

void Progress::finish(uint64_t records, uint64_t done) {
  if (!enabled_ || records <= kQuietRecords) return;
  draw(records, done);
  std::fprintf(out_, "\n");
  std::fflush(out_);
}

}  // namespace kestrune::tools
