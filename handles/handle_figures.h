// What the handle layer counts for the operators' figures: transactions
// that the timeout sweep ended, creations that a client quota or the
// server-wide cap refused, and calls refused for want of a right. The
// server's figures (admin/server_figures.h) add them to their own. One increment where the event happens; the server
// is one thread.
#ifndef KESTRUNE_HANDLES_HANDLE_FIGURES_H
#define KESTRUNE_HANDLES_HANDLE_FIGURES_H

#include <cstdint>

namespace kestrune {

struct HandleFigures {
  uint64_t txn_expired;     // transactions the timeout sweep aborted
  uint64_t quota_refusals;  // creations refused by a client quota or the server-wide cap
  // Calls answered EACCES because the caller lacks the right they need
  // (handles/caller_rights.h), by that right.
  uint64_t access_refusals_read;
  uint64_t access_refusals_write;
  uint64_t access_refusals_admin;
};

// The live figures. Inline, so that every library that counts shares this
// one object without a definition of its own.
inline HandleFigures g_handle_figures{};
inline HandleFigures& handle_figures() { return g_handle_figures; }

}  // namespace kestrune

#endif
