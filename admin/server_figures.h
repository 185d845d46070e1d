// Server-wide figures for operators: counters that the server (from the
// transport's connection hooks), the dispatcher and the turn's commits
// (server/turn_commits.h) raise as they work, together with those the
// handle layer raises (handles/handle_figures.h), and that the
// administration program reads (admin/admin_figures.h). The record lives
// here, below the server, so that the administration program reads what the
// server counts; the counting (server/server_figures.cc) is the server's.
// Each counter is one increment where its event happens: nothing is
// allocated and no lock is taken, since the whole server is one thread.
//
// The counters count from the process's start (or the last
// server_figures_reset) and never go back, except connections_open, which
// is the number open now.
#ifndef KESTRUNE_ADMIN_SERVER_FIGURES_H
#define KESTRUNE_ADMIN_SERVER_FIGURES_H

#include <cstdint>

#include "handles/handle_figures.h"

namespace kestrune {

// Procedures of the database program counted one by one: 0 (null) to 38.
constexpr unsigned kCountedProcedures = 39;

// Reasons the transport refuses a peer, counted one by one: the values of
// its PeerRefusal (transport/peer_identity.h), which the server maps here.
constexpr unsigned kPeerRefusalReasons = 6;

struct ServerFigures {
  uint64_t connections_accepted;
  uint64_t connections_open;
  // Calls of the database program by procedure number, those served with
  // PROC_UNAVAIL or GARBAGE_ARGS included; calls_total is their sum plus
  // calls to numbers beyond the table.
  uint64_t calls[kCountedProcedures];
  uint64_t calls_total;
  uint64_t txn_committed;  // txn_commit answered 0, and db_put and db_del outside a transaction answered 0
  uint64_t txn_aborted;    // txn_abort answered 0 (with handle_figures().txn_expired: all aborted)
  uint64_t txn_conflicts;  // KDB_LOCK_DEADLOCK answers of db_put, db_del, dbc_put, dbc_del and txn_commit
  uint64_t peer_refusals[kPeerRefusalReasons];  // peers or calls the transport refused, by reason
  uint64_t io_threads;  // the transport's I/O threads, set at start-up (0: the loop serves the sockets)
};

// The live figures; writable by the places that count.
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

// Transactions aborted: by txn_abort and by the timeout sweep.
inline uint64_t server_figures_txn_aborted() { return g_server_figures.txn_aborted + handle_figures().txn_expired; }

// Clears every counter, the handle layer's too (tests).
void server_figures_reset();

}  // namespace kestrune

#endif
