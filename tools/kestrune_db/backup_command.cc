/*
 * Runs the two commands that move a home between a server and a local file, each one library call
 * wrapped in reporting. For a backup, backup_take gets a callback and a BackupWatch that lives on
 * run_backup's stack; the callback redraws the byte count and turns a caught signal into a status
 * that run_backup looks for afterwards. A restore uses no connection options, only the two paths
 * and the force flag. Both print their result line once the call has succeeded, and a failed flush
 * of that line still makes the command fail.
 */
#include "backup_command.h"

#include <kestrune/backup.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <string>

#include "command_support.h"
#include "escape.h"
#include "interrupt.h"

namespace kestrune::tools {
namespace {

// What backup_take's progress callback answers to stop for a signal.
constexpr int kStoppedBySignal = -1;

struct BackupWatch {
  std::FILE* err = nullptr;
  bool draw = false;
  bool drawn = false;
  std::chrono::steady_clock::time_point last{};
};

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

int watch_backup(uint64_t received, uint64_t expected, void* arg) {
  auto* w = static_cast<BackupWatch*>(arg);
  // Tested before draw, so that a signal also stops a backup that shows no progress.
  if (interrupted() != 0) return kStoppedBySignal;
  if (!w->draw) return 0;
  const auto now = std::chrono::steady_clock::now();
  // The first call draws at once because drawn is still false. After that, a call 60 ms after the
  // last drawing returns silently and one 120 ms after it draws.
  if (w->drawn && now - w->last < std::chrono::milliseconds(100)) return 0;
  w->last = now;
  // The copy is compacted, so the data file's size is only an upper bound.
  std::fprintf(w->err, "\rbackup: %s of at most %s", mebibytes(received).c_str(), mebibytes(expected).c_str());
  std::fflush(w->err);
  w->drawn = true;
  return 0;
}

}  // namespace

int run_backup(const Options& o, std::FILE* out, std::FILE* err, bool progress) {
  const std::string& file = o.args[0];
  InterruptCatcher catcher;
  BackupWatch watch;
  watch.err = err;
  watch.draw = progress;
  BackupOptions options;
  options.timeout_ms = o.timeout_ms;
  options.progress = watch_backup;
  options.progress_arg = &watch;
  BackupHeader header;
  std::string detail;
  const int rc = backup_take(remote_options(o), o.home.c_str(), file.c_str(), options, &header, &detail);
  // The progress text ends without a line break, so one is needed before the next message, but
  // only if something was drawn.
  if (watch.drawn) {
    std::fputc('\n', err);
    std::fflush(err);
  }
  // Must come before the general test: this status is nonzero too, and would otherwise be reported
  // as an ordinary error.
  if (rc == kStoppedBySignal) {
    fail(err, Command::kBackup, "interrupted; " + quoted(file) + " was not written");
    return interrupted_status(interrupted());
  }
  if (rc != 0) {
    const std::string what = "home " + quoted(o.home) + " at " + escape_bytes(server_name(o));
    if (!detail.empty()) return fail(err, Command::kBackup, what + ": " + escape_bytes(detail));
    return fail_code(err, Command::kBackup, what, rc);
  }
  std::fprintf(out, "backup of home %s: %" PRIu64 " bytes written to %s\n", quoted(header.home).c_str(),
              header.payload_bytes, quoted(file).c_str());
  if (std::fflush(out) != 0 || std::ferror(out)) {
    return fail(err, Command::kBackup, std::string("write error: ") + std::strerror(errno));
  }
  return kExitOk;
}

int run_restore(const Options& o, std::FILE* out, std::FILE* err) {
  const std::string& file = o.args[0];
  const std::string& dir = o.args[1];
  BackupHeader header;
  std::string detail;
  const int rc = backup_restore(file.c_str(), dir.c_str(), o.force, &header, &detail);
  if (rc != 0) {
    if (!detail.empty()) return fail(err, Command::kRestore, quoted(file) + ": " + escape_bytes(detail));
    return fail_code(err, Command::kRestore, quoted(file), rc);
  }
  std::fprintf(out, "restored home %s (%" PRIu64 " bytes) into %s\n", quoted(header.home).c_str(),
               header.payload_bytes, quoted(dir).c_str());
  if (std::fflush(out) != 0 || std::ferror(out)) {
    return fail(err, Command::kRestore, std::string("write error: ") + std::strerror(errno));
  }
  return kExitOk;
}

}  // namespace kestrune::tools
