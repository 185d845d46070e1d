// The figures the metrics endpoint serves, in Prometheus's text format:
// everything server-stat shows (admin/admin_figures.h), each home's map
// use, the latency of every procedure of the database program and the
// number of commits that shared each commit group. Latencies and group
// sizes are recorded as calls are served, and only while metrics are on;
// the rest is read from the server's own figures when a scrape asks.
#ifndef KESTRUNE_SERVER_METRICS_REGISTRY_H
#define KESTRUNE_SERVER_METRICS_REGISTRY_H

#include <cstdint>
#include <string>

namespace kestrune {

// Set by metrics_registry_start; read on every call, so kept inline.
inline bool g_metrics_on = false;
inline bool metrics_on() { return g_metrics_on; }

// Makes the registry and turns recording on. 0, or ENOMEM.
int metrics_registry_start();

// Records that procedure `number` of the database program took `seconds`
// from its dispatch to its encoded reply. Does nothing while metrics are
// off or for a number beyond the table.
void metrics_note_call_seconds(unsigned long number, double seconds);
// Records that a commit answered in this turn joined commit group `group`.
void metrics_note_group_commit(uint64_t group);
// At the end of the turn: each group noted since the last call counts its
// commits into the group-size histogram.
void metrics_end_turn();

// The whole exposition, refreshed from the server's figures now, into
// *text. 0, or ENOMEM (or EINVAL before metrics_registry_start).
int metrics_text(std::string* text);

}  // namespace kestrune

#endif
