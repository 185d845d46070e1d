/*
 * Turns call numbers and reply statuses into increments of the shared g_server_figures. A
 * successful commit with group 0 is counted at once, while one with a nonzero group waits in a
 * list until settling asks for that group's result.
 */
#include "handles/server_figures.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/library.h"
#include "rpc_records.h"

namespace kestrune {

void server_figures_note_call(unsigned long number) {
  ++g_server_figures.calls_total;
  // Number 38 raises its own slot and the total; 39 raises the total alone, since the array ends
  // at 38.
  if (number < kCountedProcedures) ++g_server_figures.calls[number];
}

namespace {
// The groups of the turn's commits not counted yet, one entry per commit.
std::vector<uint64_t> g_grouped_commits;
}  // namespace

void server_figures_note_status(unsigned long number, int status, bool own_transaction, uint64_t group) {
  bool committed = false;
  switch (number) {
    case DB_PROC_TXN_COMMIT:
      committed = status == 0;
      if (status == KDB_LOCK_DEADLOCK) ++g_server_figures.txn_conflicts;
      break;
    case DB_PROC_TXN_ABORT:
      if (status == 0) ++g_server_figures.txn_aborted;
      break;
    case DB_PROC_DB_PUT:
    case DB_PROC_DB_DEL:
      committed = status == 0 && own_transaction;
      if (status == KDB_LOCK_DEADLOCK) ++g_server_figures.txn_conflicts;
      break;
    case DB_PROC_DBC_PUT:
    case DB_PROC_DBC_DEL:
      if (status == KDB_LOCK_DEADLOCK) ++g_server_figures.txn_conflicts;
      break;
    default:
      break;
  }
  if (!committed) return;
  if (group != 0) {
    try {
      g_grouped_commits.push_back(group);
      return;
    } catch (const std::bad_alloc&) {
      // Counted at once: the figure may then count a commit its group
      // loses; nothing else does.
    }
  }
  ++g_server_figures.txn_committed;
}

void server_figures_settle_grouped_commits(int (*status)(uint64_t group)) {
  // Three commits in group 7 are three entries, so status(7) is asked three times and an answer of
  // 0 adds 3.
  for (uint64_t group : g_grouped_commits) {
    if (status(group) == 0) ++g_server_figures.txn_committed;
  }
  // Entries left here would be counted again by the next settling.
  g_grouped_commits.clear();
}

void server_figures_reset() { std::memset(&g_server_figures, 0, sizeof g_server_figures); }

}  // namespace kestrune
