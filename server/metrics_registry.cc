/*
 * Keeps the server's metrics and renders them as Prometheus text. While calls are served, the note
 * functions only add to plain tallies and to the list of this turn's commit groups, apart from
 * making a procedure's histogram at its first call; metrics_end_turn turns the groups into
 * histogram observations. A scrape enters through metrics_text, which gathers the server's
 * figures, has refresh copy them and the tallies into the registry, and serializes the result.
 * Everything hangs off g_metrics without a lock, so these functions belong on one thread. Before
 * metrics_registry_start the notes do nothing.
 */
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
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "admin/admin_figures.h"
#include "admin_records.h"
#include "admin/admin_figures.h"
#include "admin/server_figures.h"
#include "server/homes.h"
#include "server/procedure_table.h"
#include "admin/server_figures.h"

namespace kestrune {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// From 10 us to 1 s: a call over loopback takes tens of microseconds, a
// flushed commit milliseconds.
constexpr double kCallBounds[] = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                  0.005,   0.01,     0.025,   0.05,   0.1,     0.25,   0.5,   1.0};
constexpr size_t kCallBuckets = std::size(kCallBounds);
// These are upper bounds, each included in its bucket; the library adds a last bucket for anything
// greater. They must stay the same numbers as kCallBounds, because the tallies are sorted by that
// array and handed over by index.
const Histogram::BucketBoundaries kCallSeconds(std::begin(kCallBounds), std::end(kCallBounds));
const Histogram::BucketBoundaries kGroupCommits = {1, 2, 4, 8, 16, 32, 64, 128, 256};

// One procedure's calls since the last scrape: a count per bucket of
// kCallSeconds (the last one beyond them all) and their sum.
struct CallTally {
  // Counts are per bucket, not cumulative: a call is counted in exactly one slot. With sixteen
  // bounds there are seventeen slots.
  uint64_t buckets[kCallBuckets + 1] = {};
  double sum = 0;
  bool any = false;
};

// A family of metrics named `name`, registered with registry.
template <typename Metric>
Family<Metric>& family(prometheus::Registry& registry, const char* name, const char* help) {
  // The metric type picks the builder at compile time; a type that is neither Gauge nor Counter is
  // built as a histogram.
  if constexpr (std::is_same_v<Metric, Gauge>) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  } else if constexpr (std::is_same_v<Metric, Counter>) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  } else {
    return prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
  }
}

// The registry is declared first because members are initialised in order of declaration and the
// references below are made from it. They point at objects the registry owns, so they hold as long
// as this struct does. Calling Add({}) makes a series without labels at once, so it is exported
// from the first scrape, even at zero.
struct Metrics {
  prometheus::Registry registry;
  Family<Gauge>& info = family<Gauge>(registry, "kestrune_build_info",
      "Always 1; the labels name the server's and the store's versions");
  Gauge& started = family<Gauge>(registry, "kestrune_start_time_seconds",
      "When the server began to serve, in seconds since the epoch").Add({});
  Gauge& uptime = family<Gauge>(registry, "kestrune_uptime_seconds",
      "Seconds since the server began to serve").Add({});
  Gauge& connections_open = family<Gauge>(registry, "kestrune_connections_open",
      "Client connections open now").Add({});
  Counter& connections_accepted = family<Counter>(registry, "kestrune_connections_accepted_total",
      "Client connections accepted").Add({});
  Family<Counter>& calls = family<Counter>(registry, "kestrune_calls_total",
      "Calls of the database program by procedure (other: numbers beyond the table)");
  Counter& txn_committed = family<Counter>(registry, "kestrune_txn_committed_total",
      "Transactions committed, single writes outside a transaction included").Add({});
  Counter& txn_aborted = family<Counter>(registry, "kestrune_txn_aborted_total",
      "Transactions aborted by their client or by the timeout sweep").Add({});
  Counter& txn_conflicts = family<Counter>(registry, "kestrune_txn_conflicts_total",
      "Writes and commits refused with KDB_LOCK_DEADLOCK").Add({});
  Counter& quota_refusals = family<Counter>(registry, "kestrune_quota_refusals_total",
      "Handle creations refused by a client quota or the server-wide cap").Add({});
  Family<Gauge>& handles = family<Gauge>(registry, "kestrune_handles",
      "Live handles by kind");
  Family<Gauge>& home_file_bytes = family<Gauge>(registry, "kestrune_home_file_bytes",
      "Bytes of the regular files in the home's directory");
  Family<Gauge>& home_disk_bytes = family<Gauge>(registry, "kestrune_home_disk_bytes",
      "Bytes of disk the home's files take");
  Family<Gauge>& home_files = family<Gauge>(registry, "kestrune_home_files",
      "Regular files in the home's directory");
  Family<Gauge>& map_size = family<Gauge>(registry, "kestrune_home_map_size_bytes",
      "Size of the open home's memory map: the most its data file may grow to");
  Family<Gauge>& map_used = family<Gauge>(registry, "kestrune_home_map_used_bytes",
      "Bytes of the open home's map in use, up to its highest page written");
  Family<Gauge>& data_file = family<Gauge>(registry, "kestrune_home_data_file_bytes",
      "Size of the open home's data file");
  Family<Gauge>& snapshots = family<Gauge>(registry, "kestrune_home_snapshots",
      "Read snapshots the open home holds now (live transactions', and those reads and cursors keep while nothing is committed)");
  Family<Histogram>& call_seconds = family<Histogram>(registry, "kestrune_call_duration_seconds",
      "Time from a call's dispatch to its encoded reply, by procedure");
  Histogram& group_commits = family<Histogram>(registry, "kestrune_commit_group_commits",
      "Commits that shared one commit group (one LMDB write and flush)").Add({}, kGroupCommits);
  // Made on a procedure's first call, so that a scrape lists only what ran.
  Histogram* call_histograms[kCountedProcedures] = {};
  // The calls timed since the last scrape, tallied here and handed to
  // call_histograms when a scrape asks: Histogram::Observe takes a lock and
  // updates atomics, which every call would pay for on a server that only
  // ever has this one thread.
  CallTally call_tallies[kCountedProcedures] = {};
  // The groups joined in this turn and their commits; one per home at most
  // unless a group ended early.
  std::vector<std::pair<uint64_t, uint64_t>> turn_groups;
};

// Set once by metrics_registry_start and not freed or replaced afterwards.
Metrics* g_metrics = nullptr;

// Counters only go up: raises one to the server's own figure.
void raise_to(Counter& counter, uint64_t value) {
  // The counter can only be incremented, so the difference is added: with the counter at 100 and
  // the figure at 120, it grows by 20. A figure equal to or below the counter changes nothing.
  const double delta = static_cast<double>(value) - counter.Value();
  if (delta > 0) counter.Increment(delta);
}

// Hands the calls tallied since the last scrape to their histograms.
void flush_call_tallies(Metrics& m) {
  std::vector<double> increments(kCallBuckets + 1);
  for (size_t number = 0; number < kCountedProcedures; ++number) {
    CallTally& tally = m.call_tallies[number];
    // The histogram is made before a tally is first written, so a slot with calls in it has one;
    // procedures that did not run since the last scrape cost only this check.
    if (!tally.any || m.call_histograms[number] == nullptr) continue;
    // The vector is reused between procedures, and this loop overwrites all of its elements, so no
    // count carries over from the previous one. Its length has to match the histogram's buckets,
    // the one beyond the last bound included.
    for (size_t b = 0; b <= kCallBuckets; ++b) increments[b] = static_cast<double>(tally.buckets[b]);
    m.call_histograms[number]->ObserveMultiple(increments, tally.sum);
    // Reset only after the histogram has taken the counts: they are not added twice, and an
    // exception on the way leaves them for the next scrape.
    tally = CallTally{};
  }
}

// Add returns the existing series when the labels are already known, so repeating these calls on
// every scrape updates values and makes no duplicates.
void refresh(Metrics& m, const admin_figures_reply& figures) {
  flush_call_tallies(m);
  m.info.Add({{"server_version", figures.server_version}, {"store_version", figures.store_version}}).Set(1);
  m.started.Set(static_cast<double>(figures.started_at));
  m.uptime.Set(static_cast<double>(figures.uptime_ms) / 1000.0);
  m.connections_open.Set(static_cast<double>(figures.connections_open));
  raise_to(m.connections_accepted, figures.connections_accepted);
  // Sums what the table lists, so that the remainder can be told below.
  uint64_t listed = 0;
  for (u_int i = 0; i < figures.calls.calls_len; ++i) {
    const admin_procedure_calls& calls = figures.calls.calls_val[i];
    raise_to(m.calls.Add({{"procedure", calls.name}}), calls.calls);
    listed += calls.calls;
  }
  // Calls in the total that no listed procedure accounts for. With a total of 50 and 47 listed,
  // "other" is raised to 3. The comparison comes first because the subtraction is unsigned and
  // would wrap if the list summed to more.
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
    // The three directory figures above are set whether or not the home is open; those below need
    // its memory map.
    if (kdb_home_usage(home.directory, &usage) != 0) {
      // Not open in the server: no map to show. A series shown before goes.
      for (auto* family : {&m.map_size, &m.map_used, &m.data_file, &m.snapshots}) {
        // Remove wants the series itself, and Add is the way to look it up. Has is asked first so
        // that a home never shown does not get a series made just to be removed.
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
  // A second call keeps the existing registry and its counts.
  if (g_metrics != nullptr) return 0;
  try {
    g_metrics = new Metrics();
  } catch (const std::exception&) {
    return ENOMEM;
  }
  // Turned on last, so that metrics_on() is not true before there is a registry to record into.
  g_metrics_on = true;
  return 0;
}

void metrics_note_call_seconds(unsigned long number, double seconds) {
  if (g_metrics == nullptr || number >= kCountedProcedures) return;
  // A reference to the slot, so that the histogram made here is found by later calls. If Add
  // throws, the slot stays null and the call is not tallied.
  Histogram*& histogram = g_metrics->call_histograms[number];
  try {
    if (histogram == nullptr) {
      histogram = &g_metrics->call_seconds.Add({{"procedure", procedure_name(number)}}, kCallSeconds);
    }
  } catch (const std::exception&) {
    return;  // the next call tries again
  }
  CallTally& tally = g_metrics->call_tallies[number];
  // The bucket Histogram::Observe would pick: the first bound not below it.
  size_t bucket = 0;
  while (bucket < kCallBuckets && seconds > kCallBounds[bucket]) ++bucket;
  // A call of 0.00003 s passes the bounds 0.00001 and 0.000025 and stops at 0.00005, which is slot
  // 2. One of exactly 0.001 s lands in slot 6, as a bound belongs to its own bucket, and one of 2
  // s runs past all the bounds into slot 16.
  ++tally.buckets[bucket];
  tally.sum += seconds;
  tally.any = true;
}

void metrics_note_group_commit(uint64_t group) {
  if (g_metrics == nullptr) return;
  auto& groups = g_metrics->turn_groups;
  // A linear search is enough, since a turn sees few groups.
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
  // One observation per group, its value being the number of commits. If group 7 was noted three
  // times and group 8 once, the histogram receives 3 and 1, which fall under the bounds 4 and 1.
  for (const auto& group : g_metrics->turn_groups) g_metrics->group_commits.Observe(static_cast<double>(group.second));
  // clear keeps the vector's storage, so later turns seldom need to allocate.
  g_metrics->turn_groups.clear();
}

// *text is assigned only once the whole page has been serialized, so a failure leaves it as it
// was. A status from gather is passed on unchanged, and an exception from the refresh or the
// serializer becomes ENOMEM.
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
