/*
 * Turns invocations and completions from several threads into timestamped text lines, with
 * invoke() and complete() holding one mutex while line() stamps and writes. open() must succeed
 * before the first event and close() follow the last, as neither takes that mutex.
 */
#include "tests/replication/history_writer.h"

#include <time.h>

namespace kestrune::test {
namespace {

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

bool HistoryWriter::open(const std::string& path, const std::string& model) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) return false;
  std::fprintf(file_, "# model %s\n", model.c_str());
  return true;
}

void HistoryWriter::line(int process, const char* type, const std::string& op) {
  // The time is taken under the lock, so that the file's order is the
  // order of the clock.
  if (std::fprintf(file_, "%d %llu %s %s\n", process, static_cast<unsigned long long>(now_ns()), type, op.c_str()) < 0) {
    // Stays set, so one failed line makes close() answer false.
    failed_ = true;
  }
}

uint64_t HistoryWriter::invoke(int process, const std::string& op) {
  std::lock_guard<std::mutex> g(mu_);
  line(process, "invoke", op);
  return next_id_++;
}

// The id is not written, so only the process number ties this line to its invocation.
void HistoryWriter::complete(uint64_t, int process, const char* outcome, const std::string& op) {
  std::lock_guard<std::mutex> g(mu_);
  line(process, outcome, op);
}

bool HistoryWriter::close() {
  if (file_ == nullptr) return !failed_;
  // fclose comes first so that the stream is released even after a failed line; it also flushes,
  // which can itself fail.
  const bool ok = std::fclose(file_) == 0 && !failed_;
  file_ = nullptr;
  return ok;
}

}  // namespace kestrune::test
