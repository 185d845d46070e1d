#include "progress.h"

namespace kestrune::tools {

Progress::Progress(std::FILE* out, bool enabled, std::string what)
    : out_(out), enabled_(enabled), what_(std::move(what)) {}

std::string Progress::render(const std::string& what, uint64_t records, uint64_t done, uint64_t total) {
  std::string line = what + ": " + std::to_string(records) + " records";
  if (total > 0) {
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
