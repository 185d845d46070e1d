#include "handles/server_figures.h"

#include <cstring>

#include "platform/library.h"
#include "rpc_records.h"

namespace kestrune {

void server_figures_note_call(unsigned long number) {
  ++g_server_figures.calls_total;
  if (number < kCountedProcedures) ++g_server_figures.calls[number];
}

void server_figures_note_status(unsigned long number, int status, bool own_transaction) {
  switch (number) {
    case DB_PROC_TXN_COMMIT:
      if (status == 0) ++g_server_figures.txn_committed;
      if (status == KDB_LOCK_DEADLOCK) ++g_server_figures.txn_conflicts;
      break;
    case DB_PROC_TXN_ABORT:
      if (status == 0) ++g_server_figures.txn_aborted;
      break;
    case DB_PROC_DB_PUT:
    case DB_PROC_DB_DEL:
      if (status == 0 && own_transaction) ++g_server_figures.txn_committed;
      if (status == KDB_LOCK_DEADLOCK) ++g_server_figures.txn_conflicts;
      break;
    case DB_PROC_DBC_PUT:
    case DB_PROC_DBC_DEL:
      if (status == KDB_LOCK_DEADLOCK) ++g_server_figures.txn_conflicts;
      break;
    default:
      break;
  }
}

void server_figures_reset() { std::memset(&g_server_figures, 0, sizeof g_server_figures); }

}  // namespace kestrune
