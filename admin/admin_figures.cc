/*
 * Builds one reply describing the running server: process and version facts, copied counters, live
 * handles counted by kind, call counts per procedure, and homes with the sizes of their files.
 * gather() fills the plain values first and the two vectors after them, and sets the reply's list
 * pointers last, once the vectors can no longer move their storage. The reply therefore borrows
 * from its AdminFigures object and holds only until the next gather() or the object's end. The
 * start times are shared by the whole process.
 */
#include "admin/admin_figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <kestrune/store.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "handles/handle_table.h"
#include "admin/server_figures.h"
#include "platform/home_lookup.h"
#include "rpc_records.h"

namespace kestrune {
namespace {

int64_t g_started_at = -1;     // seconds since the epoch
// Uptime counts from this one, because setting the wall clock does not move it; a negative value
// also means that no start has been noted.
int64_t g_started_mono = -1;   // ms on the monotonic clock

// The remainder is cut off, not rounded: 12 s and 345,678,901 ns give 12 * 1000 + 345 = 12345.
int64_t clock_ms(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

char kServerVersion[] = "kestrune_db_svc " KESTRUNE_SERVER_VERSION;
char kNoName[] = "";

// The rpcgen codec takes char*; these strings are only ever encoded.
char* encodable(const char* text) { return const_cast<char*>(text != nullptr ? text : kNoName); }

// The database program's procedure names by number, from the one list.
constexpr const char* kProcedureNames[DB_PROC_LAST + 1] = {
    "null",
#define KESTRUNE_PROCEDURE_NAME(number, name, constant, msg, reply) #name,
    KESTRUNE_PROCEDURES(KESTRUNE_PROCEDURE_NAME)
#undef KESTRUNE_PROCEDURE_NAME
};

}  // namespace

void admin_figures_mark_start() {
  g_started_at = clock_ms(CLOCK_REALTIME) / 1000;
  g_started_mono = clock_ms(CLOCK_MONOTONIC);
}

void measure_home(const char* directory, admin_home_figures* home) {
  home->file_bytes = 0;
  home->disk_bytes = 0;
  home->files = 0;
  home->status = 0;
  DIR* dir = opendir(directory);
  if (dir == nullptr) {
    home->status = errno;
    return;
  }
  // Owned by dir: closedir closes it too, so it must not be closed separately.
  const int fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    struct stat st{};
    // A file removed since readdir named it fails here and is passed over, leaving status at 0.
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    home->file_bytes += static_cast<uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes, so a sparse file 1048576 bytes long with 16 blocks adds
    // only 8192 here.
    home->disk_bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    ++home->files;
  }
  closedir(dir);
}

int AdminFigures::gather() {
  if (g_started_mono < 0) admin_figures_mark_start();
  const ServerFigures& counted = server_figures();
  // The handle counts and homes_total are only ever incremented below, so a repeated gathering
  // must start from zero.
  reply_ = admin_figures_reply{};
  reply_.server_version = kServerVersion;
  reply_.store_version = encodable(db_version(nullptr, nullptr, nullptr));
  reply_.pid = static_cast<int>(getpid());
  reply_.started_at = g_started_at;
  reply_.uptime_ms = static_cast<uint64_t>(std::max<int64_t>(0, clock_ms(CLOCK_MONOTONIC) - g_started_mono));
  reply_.connections_open = counted.connections_open;
  reply_.connections_accepted = counted.connections_accepted;
  reply_.calls_total = counted.calls_total;
  reply_.txn_committed = counted.txn_committed;
  reply_.txn_aborted = server_figures_txn_aborted();
  reply_.txn_conflicts = counted.txn_conflicts;
  reply_.quota_refusals = handle_figures().quota_refusals;
  reply_.io_threads = counted.io_threads;

  for (handle_entry* entry = handle_list_head(); entry != nullptr; entry = entry->next) {
    switch (entry->kind) {
      case HANDLE_ENV: ++reply_.live_environments; break;
      case HANDLE_TXN: ++reply_.live_transactions; break;
      case HANDLE_DB: ++reply_.live_databases; break;
      case HANDLE_CURSOR: ++reply_.live_cursors; break;
      default: break;
    }
  }

  try {
    calls_.clear();
    // NOLINTNEXTLINE(misc-redundant-expression): the bounds of two arrays, equal today, each kept
    for (unsigned number = 0; number < kCountedProcedures && number <= DB_PROC_LAST; ++number) {
      // Procedures never called are left out, so a reader must go by an entry's number, not by its
      // position.
      if (counted.calls[number] == 0) continue;
      calls_.push_back(admin_procedure_calls{number, encodable(kProcedureNames[number]), counted.calls[number]});
    }
    homes_.clear();
    RegisteredHome home{};
    // A first walk only counts, so homes_total is right even when the list is cut short.
    for (const void* at = next_home(nullptr, &home); at != nullptr; at = next_home(at, &home)) ++reply_.homes_total;
    homes_.reserve(std::min<uint64_t>(reply_.homes_total, KESTRUNE_ADMIN_HOMES_MAX));
    for (const void* at = next_home(nullptr, &home); at != nullptr; at = next_home(at, &home)) {
      // The walk meets the newest home first, so past the limit it is the oldest ones that are
      // dropped.
      if (homes_.size() == KESTRUNE_ADMIN_HOMES_MAX) break;
      admin_home_figures figures{};
      figures.name = encodable(home.name);
      figures.directory = encodable(home.directory);
      measure_home(home.directory, &figures);
      homes_.push_back(figures);
    }
  } catch (const std::bad_alloc&) {
    // The reply's list lengths are still 0 from the reset above, so emptying the vectors leaves
    // nothing dangling.
    calls_.clear();
    homes_.clear();
    return ENOMEM;
  }
  // The list keeps the newest home first; the command line's order reads
  // better.
  std::reverse(homes_.begin(), homes_.end());
  reply_.calls.calls_len = static_cast<u_int>(calls_.size());
  reply_.calls.calls_val = calls_.data();
  reply_.homes.homes_len = static_cast<u_int>(homes_.size());
  reply_.homes.homes_val = homes_.data();
  return 0;
}

}  // namespace kestrune
