#include "server/metrics_registry.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <kestrune/store.h>
#include <kestrune/internal/store_usage.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "admin_records.h"
#include "handles/server_figures.h"
#include "server/admin_figures.h"
#include "server/homes.h"
#include "server/procedure_table.h"

namespace kestrune {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// From 10 us to 1 s: a call over loopback takes tens of microseconds, a
// flushed commit milliseconds.
const Histogram::BucketBoundaries kCallSeconds = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005,
                                                  0.001,   0.0025,   0.005,   0.01,   0.025,   0.05,
                                                  0.1,     0.25,     0.5,     1.0};
const Histogram::BucketBoundaries kGroupCommits = {1, 2, 4, 8, 16, 32, 64, 128, 256};

struct Metrics {
  prometheus::Registry registry;
  Family<Gauge>& info = prometheus::BuildGauge()
                            .Name("kestrune_build_info")
                            .Help("Always 1; the labels name the server's and the store's versions")
                            .Register(registry);
  Gauge& started = prometheus::BuildGauge()
                       .Name("kestrune_start_time_seconds")
                       .Help("When the server began to serve, in seconds since the epoch")
                       .Register(registry)
                       .Add({});
  Gauge& uptime = prometheus::BuildGauge()
                      .Name("kestrune_uptime_seconds")
                      .Help("Seconds since the server began to serve")
                      .Register(registry)
                      .Add({});
  Gauge& connections_open = prometheus::BuildGauge()
                                .Name("kestrune_connections_open")
                                .Help("Client connections open now")
                                .Register(registry)
                                .Add({});
  Counter& connections_accepted = prometheus::BuildCounter()
                                      .Name("kestrune_connections_accepted_total")
                                      .Help("Client connections accepted")
                                      .Register(registry)
                                      .Add({});
  Family<Counter>& calls = prometheus::BuildCounter()
                               .Name("kestrune_calls_total")
                               .Help("Calls of the database program by procedure (other: numbers beyond the table)")
                               .Register(registry);
  Counter& txn_committed = prometheus::BuildCounter()
                               .Name("kestrune_txn_committed_total")
                               .Help("Transactions committed, single writes outside a transaction included")
                               .Register(registry)
                               .Add({});
  Counter& txn_aborted = prometheus::BuildCounter()
                             .Name("kestrune_txn_aborted_total")
                             .Help("Transactions aborted by their client or by the timeout sweep")
                             .Register(registry)
                             .Add({});
  Counter& txn_conflicts = prometheus::BuildCounter()
                               .Name("kestrune_txn_conflicts_total")
                               .Help("Writes and commits refused with KDB_LOCK_DEADLOCK")
                               .Register(registry)
                               .Add({});
  Counter& quota_refusals = prometheus::BuildCounter()
                                .Name("kestrune_quota_refusals_total")
                                .Help("Handle creations refused by a client quota or the server-wide cap")
                                .Register(registry)
                                .Add({});
  Family<Gauge>& handles = prometheus::BuildGauge()
                               .Name("kestrune_handles")
                               .Help("Live handles by kind")
                               .Register(registry);
  Family<Gauge>& home_file_bytes = prometheus::BuildGauge()
                                       .Name("kestrune_home_file_bytes")
                                       .Help("Bytes of the regular files in the home's directory")
                                       .Register(registry);
  Family<Gauge>& home_disk_bytes = prometheus::BuildGauge()
                                       .Name("kestrune_home_disk_bytes")
                                       .Help("Bytes of disk the home's files take")
                                       .Register(registry);
  Family<Gauge>& home_files = prometheus::BuildGauge()
                                  .Name("kestrune_home_files")
                                  .Help("Regular files in the home's directory")
                                  .Register(registry);
  Family<Gauge>& map_size = prometheus::BuildGauge()
                                .Name("kestrune_home_map_size_bytes")
                                .Help("Size of the open home's memory map: the most its data file may grow to")
                                .Register(registry);
  Family<Gauge>& map_used = prometheus::BuildGauge()
                                .Name("kestrune_home_map_used_bytes")
                                .Help("Bytes of the open home's map in use, up to its highest page written")
                                .Register(registry);
  Family<Gauge>& data_file = prometheus::BuildGauge()
                                 .Name("kestrune_home_data_file_bytes")
                                 .Help("Size of the open home's data file")
                                 .Register(registry);
  Family<Gauge>& snapshots = prometheus::BuildGauge()
                                 .Name("kestrune_home_snapshots")
                                 .Help("Read snapshots the open home holds now (live transactions' and reads under way)")
                                 .Register(registry);
  Family<Histogram>& call_seconds = prometheus::BuildHistogram()
                                        .Name("kestrune_call_duration_seconds")
                                        .Help("Time from a call's dispatch to its encoded reply, by procedure")
                                        .Register(registry);
  Histogram& group_commits = prometheus::BuildHistogram()
                                 .Name("kestrune_commit_group_commits")
                                 .Help("Commits that shared one commit group (one LMDB write and flush)")
                                 .Register(registry)
                                 .Add({}, kGroupCommits);
  // Made on a procedure's first call, so that a scrape lists only what ran.
  Histogram* call_histograms[kCountedProcedures] = {};
  // The groups joined in this turn and their commits; one per home at most
  // unless a group ended early.
  std::vector<std::pair<uint64_t, uint64_t>> turn_groups;
};

Metrics* g_metrics = nullptr;

// Counters only go up: raises one to the server's own figure.
void raise_to(Counter& counter, uint64_t value) {
  const double delta = static_cast<double>(value) - counter.Value();
  if (delta > 0) counter.Increment(delta);
}

void refresh(Metrics& m, const admin_figures_reply& figures) {
  m.info.Add({{"server_version", figures.server_version}, {"store_version", figures.store_version}}).Set(1);
  m.started.Set(static_cast<double>(figures.started_at));
  m.uptime.Set(static_cast<double>(figures.uptime_ms) / 1000.0);
  m.connections_open.Set(static_cast<double>(figures.connections_open));
  raise_to(m.connections_accepted, figures.connections_accepted);
  uint64_t listed = 0;
  for (u_int i = 0; i < figures.calls.calls_len; ++i) {
    const admin_procedure_calls& calls = figures.calls.calls_val[i];
    raise_to(m.calls.Add({{"procedure", calls.name}}), calls.calls);
    listed += calls.calls;
  }
  if (figures.calls_total > listed) raise_to(m.calls.Add({{"procedure", "other"}}), figures.calls_total - listed);
  raise_to(m.txn_committed, figures.txn_committed);
  raise_to(m.txn_aborted, figures.txn_aborted);
  raise_to(m.txn_conflicts, figures.txn_conflicts);
  raise_to(m.quota_refusals, figures.quota_refusals);
  m.handles.Add({{"kind", "environment"}}).Set(static_cast<double>(figures.live_environments));
  m.handles.Add({{"kind", "transaction"}}).Set(static_cast<double>(figures.live_transactions));
  m.handles.Add({{"kind", "database"}}).Set(static_cast<double>(figures.live_databases));
  m.handles.Add({{"kind", "cursor"}}).Set(static_cast<double>(figures.live_cursors));
  for (u_int i = 0; i < figures.homes.homes_len; ++i) {
    const admin_home_figures& home = figures.homes.homes_val[i];
    const prometheus::Labels labels{{"home", home.name}};
    m.home_file_bytes.Add(labels).Set(static_cast<double>(home.file_bytes));
    m.home_disk_bytes.Add(labels).Set(static_cast<double>(home.disk_bytes));
    m.home_files.Add(labels).Set(static_cast<double>(home.files));
    KdbHomeUsage usage{};
    if (kdb_home_usage(home.directory, &usage) != 0) {
      // Not open in the server: no map to show. A series shown before goes.
      for (auto* family : {&m.map_size, &m.map_used, &m.data_file, &m.snapshots}) {
        if (family->Has(labels)) family->Remove(&family->Add(labels));
      }
      continue;
    }
    m.map_size.Add(labels).Set(static_cast<double>(usage.map_bytes));
    m.map_used.Add(labels).Set(static_cast<double>(usage.used_bytes));
    m.data_file.Add(labels).Set(static_cast<double>(usage.file_bytes));
    m.snapshots.Add(labels).Set(static_cast<double>(usage.snapshots));
  }
}

}  // namespace

int metrics_registry_start() {
  if (g_metrics != nullptr) return 0;
  try {
    g_metrics = new Metrics();
  } catch (const std::exception&) {
    return ENOMEM;
  }
  g_metrics_on = true;
  return 0;
}

void metrics_note_call_seconds(unsigned long number, double seconds) {
  if (g_metrics == nullptr || number >= kCountedProcedures) return;
  Histogram*& histogram = g_metrics->call_histograms[number];
  try {
    if (histogram == nullptr) {
      histogram = &g_metrics->call_seconds.Add({{"procedure", procedure_name(number)}}, kCallSeconds);
    }
  } catch (const std::exception&) {
    return;  // the next call tries again
  }
  histogram->Observe(seconds);
}

void metrics_note_group_commit(uint64_t group) {
  if (g_metrics == nullptr) return;
  auto& groups = g_metrics->turn_groups;
  for (auto& [id, commits] : groups) {
    if (id == group) {
      ++commits;
      return;
    }
  }
  try {
    groups.emplace_back(group, 1);
  } catch (const std::bad_alloc&) {
    // This one commit goes uncounted in the histogram; nothing else does.
  }
}

void metrics_end_turn() {
  if (g_metrics == nullptr || g_metrics->turn_groups.empty()) return;
  for (const auto& group : g_metrics->turn_groups) g_metrics->group_commits.Observe(static_cast<double>(group.second));
  g_metrics->turn_groups.clear();
}

int metrics_text(std::string* text) {
  if (g_metrics == nullptr) return EINVAL;
  AdminFigures figures;
  const int status = figures.gather();
  if (status != 0) return status;
  try {
    refresh(*g_metrics, *figures.reply());
    *text = prometheus::TextSerializer().Serialize(g_metrics->registry.Collect());
  } catch (const std::exception&) {
    return ENOMEM;
  }
  return 0;
}

}  // namespace kestrune
