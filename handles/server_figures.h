// Server-wide figures for operators: counters that the server (from the
// transport's connection hooks), the dispatcher, the quota layer and the timeout sweep raise as they work, and
// that the administration program reads (admin/admin_figures.h). Each
// counter is one increment where its event happens: nothing is allocated
// and no lock is taken, since the whole server is one thread.
//
// The counters count from the process's start (or the last
// server_figures_reset) and never go back, except connections_open, which
// is the number open now.
#ifndef KESTRUNE_HANDLES_SERVER_FIGURES_H
#define KESTRUNE_HANDLES_SERVER_FIGURES_H

#include <cstdint>

namespace kestrune {

// Procedures of the database program counted one by one: 0 (null) to 38.
constexpr unsigned kCountedProcedures = 39;

struct ServerFigures {
  uint64_t connections_accepted;
  uint64_t connections_open;
  // Calls of the database program by procedure number, those served with
  // PROC_UNAVAIL or GARBAGE_ARGS included; calls_total is their sum plus
  // calls to numbers beyond the table.
  uint64_t calls[kCountedProcedures];
  uint64_t calls_total;
  uint64_t txn_committed;   // txn_commit answered 0, and db_put and db_del outside a transaction answered 0
  uint64_t txn_aborted;     // txn_abort answered 0, and transactions the timeout sweep ended
  uint64_t txn_conflicts;   // KDB_LOCK_DEADLOCK answers of db_put, db_del, dbc_put, dbc_del and txn_commit
  uint64_t quota_refusals;  // creations refused by a client quota or the server-wide cap
};

// The live figures; writable by the places that count. Inline, so that
// every library that counts shares this one object without a definition
// of its own.
inline ServerFigures g_server_figures{};
inline ServerFigures& server_figures() { return g_server_figures; }

// Counts a connection accepted, and open from now until it closes.
inline void server_figures_note_accept() {
  ServerFigures& figures = server_figures();
  ++figures.connections_accepted;
  ++figures.connections_open;
}

// Counts one call of the database program's procedure `number` (any
// value). Constant time.
void server_figures_note_call(unsigned long number);

// Counts what the reply of procedure `number` tells about transactions:
// its status is the first field of every reply record of the program.
// `own_transaction` says that the call named no transaction: a db_put or
// db_del without one is a transaction of its own, committed when it
// answers 0. (A cursor's writes are counted only through the commit of the
// transaction they belong to.) `group` is the commit group the call's
// commit joined (0: none): such a commit is counted only once its group
// has ended stored (server_figures_settle_grouped_commits).
void server_figures_note_status(unsigned long number, int status, bool own_transaction, uint64_t group);
// Once the turn's groups have ended: counts the commits noted for each
// group for which status(group) is 0; the answers of the others were turned
// into their group's failure.
void server_figures_settle_grouped_commits(int (*status)(uint64_t group));

// Clears every counter (tests).
void server_figures_reset();

}  // namespace kestrune

#endif
