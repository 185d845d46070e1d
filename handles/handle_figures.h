// What the handle layer counts for the operators' figures: transactions
// that the timeout sweep ended, and creations that a client quota or the
// server-wide cap refused. The server's figures (admin/server_figures.h)
// add them to their own. One increment where the event happens; the server
// is one thread.
#ifndef KESTRUNE_HANDLES_HANDLE_FIGURES_H
#define KESTRUNE_HANDLES_HANDLE_FIGURES_H

#include <cstdint>

namespace kestrune {

struct HandleFigures {
  uint64_t txn_expired;     // transactions the timeout sweep aborted
  uint64_t quota_refusals;  // creations refused by a client quota or the server-wide cap
};

// The live figures. Inline, so that every library that counts shares this
// one object without a definition of its own.
inline HandleFigures g_handle_figures{};
inline HandleFigures& handle_figures() { return g_handle_figures; }

}  // namespace kestrune

#endif
