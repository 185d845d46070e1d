/*
 * Process-wide counters: each noted call raises the total, but a number from kCountedProcedures up
 * has no counter of its own.
 */
#include "admin/server_figures.h"

#include <cstring>

namespace kestrune {

void server_figures_note_call(unsigned long number) {
  ++g_server_figures.calls_total;
  if (number < kCountedProcedures) ++g_server_figures.calls[number];
}

void server_figures_reset() {
  std::memset(&g_server_figures, 0, sizeof g_server_figures);
  std::memset(&g_handle_figures, 0, sizeof g_handle_figures);
}

}  // namespace kestrune
