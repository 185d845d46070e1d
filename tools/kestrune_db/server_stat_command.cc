/*
 * Prints a server's counters, either once as tab-separated name and value lines or repeatedly as a
 * table of rates. A single run fetches one reading and prints its figures. A watch keeps the
 * previous reading, sleeps, fetches the next and turns the difference between the two into
 * per-second rates, so it needs two readings before its first line of figures. The interrupt flag
 * ties the sleep to the loop: a stop signal ends both and decides the exit status.
 */
#include "server_stat_command.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <string>

#include "command_support.h"
#include "escape.h"
#include "interrupt.h"

namespace kestrune::tools {
namespace {

// "2026-12-24T01:30:00Z"; the number itself when the time cannot be shown.
std::string utc_time(int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  tm parts{};
  char text[32];
  // gmtime_r answers null when the year is out of range, and strftime 0 when the text does not
  // fit; both fall back to the plain number.
  if (gmtime_r(&t, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

// "93784 s (1d 2h 3m 4s)": exact seconds for scripts, the parts for people.
std::string duration(uint64_t ms) {
  // Milliseconds are cut off, not rounded. Each unit's test is on the whole count, so zeros after
  // the leading unit are kept: 86400000 ms gives "86400 s (1d 0h 0m 0s)", while 59999 ms gives "59
  // s (59s)".
  const uint64_t s = ms / 1000;
  std::string text = std::to_string(s) + " s (";
  if (s >= 86400) text += std::to_string(s / 86400) + "d ";
  if (s >= 3600) text += std::to_string(s / 3600 % 24) + "h ";
  if (s >= 60) text += std::to_string(s / 60 % 60) + "m ";
  text += std::to_string(s % 60) + "s)";
  return text;
}

void line(std::FILE* out, const char* name, uint64_t value) { std::fprintf(out, "%s\t%" PRIu64 "\n", name, value); }

}  // namespace

void print_server_stats(const ServerStats& s, std::FILE* out) {
  std::fprintf(out, "server\t%s (%s)\n", escape_bytes(s.server_version).c_str(), escape_bytes(s.store_version).c_str());
  std::fprintf(out, "pid\t%" PRId32 "\n", s.pid);
  std::fprintf(out, "started\t%s\n", utc_time(s.started_at).c_str());
  std::fprintf(out, "uptime\t%s\n", duration(s.uptime_ms).c_str());
  line(out, "connections_open", s.connections_open);
  line(out, "connections_accepted", s.connections_accepted);
  line(out, "calls", s.calls_total);
  for (const ServerProcedureCalls& c : s.calls) {
    std::fprintf(out, "calls.%s\t%" PRIu64 "\n", escape_bytes(c.name).c_str(), c.calls);
  }
  line(out, "live_environments", s.live_environments);
  line(out, "live_transactions", s.live_transactions);
  line(out, "live_databases", s.live_databases);
  line(out, "live_cursors", s.live_cursors);
  line(out, "txn_committed", s.txn_committed);
  line(out, "txn_aborted", s.txn_aborted);
  line(out, "txn_conflicts", s.txn_conflicts);
  line(out, "quota_refusals", s.quota_refusals);
  line(out, "io_threads", s.io_threads);
  line(out, "homes", s.homes_total);
  for (const ServerHomeFigures& h : s.homes) {
    std::fprintf(out, "home.%s\t%s\t", escape_bytes(h.name).c_str(), escape_bytes(h.directory).c_str());
    // A home's status is taken as an errno value; a nonzero one replaces the sizes, and the other
    // homes are still listed.
    if (h.status != 0) {
      std::fprintf(out, "unreadable: %s\n", std::strerror(h.status));
      continue;
    }
    std::fprintf(out, "%" PRIu64 " bytes in %" PRIu64 " files, %" PRIu64 " on disk\n", h.file_bytes, h.files,
                 h.disk_bytes);
  }
  if (s.homes.size() < s.homes_total) {
    std::fprintf(out, "home.*\t%" PRIu64 " more not listed\n", s.homes_total - s.homes.size());
  }
  // Returning here also leaves out the refusal lines at the end, not just the principals.
  if (!s.principals_known) return;
  line(out, "principals", s.owners_total);
  for (const ServerOwner& o : s.owners) {
    std::fprintf(out, "principal.%s\t%" PRIu64 " connections, %" PRIu64 " handles\n", escape_bytes(o.name).c_str(),
                 o.connections, o.handles);
  }
  if (s.owners.size() < s.owners_total) {
    std::fprintf(out, "principal.*\t%" PRIu64 " more not listed\n", s.owners_total - s.owners.size());
  }
  for (const ServerRefusal& r : s.refusals) {
    std::fprintf(out, "refused.%s\t%" PRIu64 "\n", escape_bytes(r.reason).c_str(), r.count);
  }
}

namespace {

uint64_t live_handles(const ServerStats& s) {
  return s.live_environments + s.live_transactions + s.live_databases + s.live_cursors;
}

// Sleeps `seconds`, cut short by Ctrl-C or SIGTERM (InterruptCatcher).
void sleep_for_interval(uint32_t seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  // When a signal cuts nanosleep short, it stores the remaining time in left, so an unrelated
  // signal neither shortens nor restarts the interval. The loop ends once interrupted() reports a
  // signal, the time is up or another error occurs.
  while (interrupted() == 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// One interval's line: rates over the server's own uptime between the two
// readings, so that a slow answer does not skew them.
std::string watch_line(const ServerStats& before, const ServerStats& now) {
  // Uptime that did not advance, as can happen when the server restarted, gives 0, which makes
  // rate answer 0.0 instead of dividing by zero.
  const double seconds = now.uptime_ms > before.uptime_ms ? static_cast<double>(now.uptime_ms - before.uptime_ms) / 1000.0 : 0;
  // A counter that went down would wrap in the unsigned subtraction, so it too gives 0.0. Going
  // from 1000 to 1500 calls over 2000 ms is 250.0.
  const auto rate = [seconds](uint64_t from, uint64_t to) { return seconds > 0 && to > from ? static_cast<double>(to - from) / seconds : 0.0; };
  char text[128];
  std::snprintf(text, sizeof text, "%12.1f %12.1f %12" PRIu64 " %12" PRIu64, rate(before.calls_total, now.calls_total),
                rate(before.txn_committed, now.txn_committed), now.connections_open, live_handles(now));
  return text;
}

// server-stat --watch: a header, then a line per interval. On a terminal
// the line is redrawn in place; in a pipe every interval adds a line, with
// no escapes, for a script to read.
int watch_server_stats(const Options& o, std::FILE* out, std::FILE* err) {
  InterruptCatcher catcher;
  const bool terminal = isatty(fileno(out)) == 1;
  ServerStats before;
  int rc = server_stats_get(remote_options(o), &before);
  if (rc != 0) return fail_code(err, Command::kServerStat, "cannot read the figures of " + quoted(server_name(o)), rc);
  std::fprintf(out, "%12s %12s %12s %12s\n", "calls/s", "commits/s", "connections", "handles");
  std::fflush(out);
  for (;;) {
    sleep_for_interval(o.watch_seconds);
    if (interrupted() != 0) break;
    ServerStats now;
    rc = server_stats_get(remote_options(o), &now);
    // Checked before rc, so that a call that fails after a stop signal ends the watch as an
    // interrupt rather than as a failed reading.
    if (interrupted() != 0) break;
    if (rc != 0) {
      if (terminal) std::fputc('\n', out);
      return fail_code(err, Command::kServerStat, "cannot read the figures of " + quoted(server_name(o)), rc);
    }
    const std::string line = watch_line(before, now);
    if (terminal) {
      // The escape erases to the end of the line, so remains of a longer line do not show.
      std::fprintf(out, "\r\033[K%s", line.c_str());
    } else {
      std::fprintf(out, "%s\n", line.c_str());
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
      return fail(err, Command::kServerStat, std::string("write error: ") + std::strerror(errno));
    }
    before = now;
  }
  if (terminal) std::fputc('\n', out);
  std::fflush(out);
  return interrupted_status(interrupted());
}

}  // namespace

int run_server_stat(const Options& o, std::FILE* out, std::FILE* err) {
  if (o.watch_seconds != 0) return watch_server_stats(o, out, err);
  ServerStats stats;
  const int rc = server_stats_get(remote_options(o), &stats);
  if (rc != 0) return fail_code(err, Command::kServerStat, "cannot read the figures of " + quoted(server_name(o)), rc);
  print_server_stats(stats, out);
  // Output is buffered, so a full disk may show up only at the flush; ferror covers writes that
  // failed earlier.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    return fail(err, Command::kServerStat, std::string("write error: ") + std::strerror(errno));
  }
  return kExitOk;
}

}  // namespace kestrune::tools
