// Memory of idle handles: makes N handles of one kind at a time through the
// procedure entries, as the server would for one client, and prints the
// heap bytes (mallinfo2) and resident bytes they add, per handle.
#include <kestrune/store.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "handles/client_quota.h"
#include "handles/handle_table.h"
#include "procs/entries.h"
#include "server/homes.h"

namespace kestrune {
namespace {

constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

struct Usage {
  size_t heap;
  size_t resident;
};

Usage usage() {
  // uordblks counts the bytes in use inside the allocator's arenas and hblkhd those in blocks
  // mapped on their own. Without the second, large allocations would not show up in the heap
  // figure.
  struct mallinfo2 m = mallinfo2();
  long pages = 0, resident = 0;
  // The second number in statm is the resident size in pages, hence the multiplication by the page
  // size below. If the file can't be read, the resident figure is 0.
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return Usage{m.uordblks + m.hblkhd, static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE))};
}

// Divides the growth between two snapshots by n. The handles made are not released, so later
// measurements start from a process that still holds the earlier ones. Growth of 10,000,000 bytes
// over 20,000 handles prints as 500 B/handle. A failure prints the index reached and ends only
// this measurement.
void measure(const char* what, int n, const std::function<bool()>& make_one) {
  Usage before = usage();
  for (int i = 0; i < n; ++i) {
    if (!make_one()) {
      std::printf("%-34s failed at %d\n", what, i);
      return;
    }
  }
  Usage after = usage();
  std::printf("%-34s %8d handles  heap %7.0f B/handle  resident %7.0f B/handle\n", what, n,
              double(after.heap - before.heap) / n, double(after.resident - before.resident) / n);
}

// Returns the id of an environment that is created and opened, or 0 when either step fails, so 0
// never stands for a usable handle here.
int32_t env_open_on(const char* home) {
  __env_create_msg create{0};
  __env_create_reply* r = __db_env_create_1(&create);
  if (r->status != 0) return 0;
  int32_t id = r->env_id;
  char* name = const_cast<char*>(home);
  __env_open_msg open{id, name, kEnvFlags, 0600};
  return __db_env_open_1(&open)->status == 0 ? id : 0;
}

int32_t db_open_on(int32_t env, const char* file) {
  __db_create_msg create{0, env};
  __db_create_reply* r = __db_db_create_1(&create);
  if (r->status != 0) return 0;
  int32_t id = r->db_id;
  char empty[] = "";
  __db_open_msg open{id, const_cast<char*>(file), empty, KDB_BTREE, KDB_CREATE, 0600};
  return __db_db_open_1(&open)->status == 0 ? id : 0;
}

int run(int n) {
  char dir[] = "/tmp/handle_memory.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  if (register_home(dir) != 0) return 1;
  // Environments are opened by the last path component, not the full path:
  // /tmp/handle_memory.abc123 gives handle_memory.abc123. The pointer refers into dir, which must
  // outlive it.
  const char* home = std::strrchr(dir, '/') + 1;
  ClientLimits unlimited{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, 0, 0};
  client_limits_set(unlimited);

  int32_t env = env_open_on(home);
  int32_t db = db_open_on(env, "m.db");
  if (env == 0 || db == 0) return 1;
  // Warm the allocator and the store's first-use costs.
  for (int i = 0; i < 100; ++i) {
    // These 100 cursors stay open too and are part of the live count printed at the end.
    __db_cursor_msg c{db, 0, 0};
    __db_db_cursor_1(&c);
  }

  measure("environment (created, open)", n, [&] { return env_open_on(home) != 0; });
  measure("environment (created only)", n, [&] {
    __env_create_msg m{0};
    return __db_env_create_1(&m)->status == 0;
  });
  // Capped at 3900 whatever n is. The capped number is also the divisor, so the per-handle figure
  // stays right.
  measure("transaction (top-level)", std::min(n, 3900), [&] {
    __txn_begin_msg m{env, 0, 0};
    return __db_txn_begin_1(&m)->status == 0;
  });
  measure("database (open, same file)", n, [&] { return db_open_on(env, "m.db") != 0; });
  measure("cursor (no transaction)", n, [&] {
    __db_cursor_msg m{db, 0, 0};
    return __db_db_cursor_1(&m)->status == 0;
  });
  std::printf("live handles: %lu\n", handle_count());
  std::string cleanup = std::string("rm -rf ") + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kestrune

// The argument is in thousands: 5 makes 5,000 handles of each kind, and no argument makes 20,000.
int main(int argc, char** argv) {
  int thousands = argc > 1 ? std::atoi(argv[1]) : 20;
  return kestrune::run(thousands * 1000);
}
