// The handle table and the sweep with few and many live entries: finding an
// entry, making and releasing one, and a sweep that finds nothing to end
// (the usual case after a request), both the early exit before the earliest
// deadline and a full walk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "handles/handle_table.h"
#include "handles/timeout_sweep.h"
#include "platform/clock.h"

namespace kestrune {
namespace {

constexpr int64_t kNow = 1'700'000'000;

// A table of `count` live entries: environments, each with a database and
// a transaction, the way the procedures fill them in.
std::vector<int32_t> fill_table(int64_t count) {
  handle_table_reset();
  timeout_sweep_reset();
  clock_set_for_test(kNow);
  std::vector<int32_t> ids;
  ids.reserve(static_cast<size_t>(count));
  handle_entry* env = nullptr;
  for (int64_t i = 0; i < count; ++i) {
    int status = 0;
    handle_entry* entry = handle_new(&status);
    switch (i % 3) {
      case 0:
        entry->kind = HANDLE_ENV;
        entry->activity_owner = entry;
        env = entry;
        break;
      case 1:
        entry->kind = HANDLE_DB;
        entry->parent = env;
        entry->activity_owner = env;
        break;
      default:
        entry->kind = HANDLE_TXN;
        entry->activity_owner = env;
        break;
    }
    handle_apply_timeout(entry, 1000);
    handle_touch(entry);
    ids.push_back(entry->id);
  }
  return ids;
}

void BM_HandleFind(benchmark::State& state) {
  std::vector<int32_t> ids = fill_table(state.range(0));
  // Spread the lookups over the whole table, oldest entries included.
  size_t at = 0;
  const size_t stride = ids.size() / 7 + 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle_find(ids[at]));
    at = (at + stride) % ids.size();
  }
  handle_table_reset();
}
BENCHMARK(BM_HandleFind)->Arg(10)->Arg(1'000)->Arg(100'000);

// For comparison: the same lookups done by walking the list from the head,
// which is what finding an entry costs without the id index.
void BM_ListWalkFind(benchmark::State& state) {
  std::vector<int32_t> ids = fill_table(state.range(0));
  size_t at = 0;
  const size_t stride = ids.size() / 7 + 1;
  for (auto _ : state) {
    handle_entry* e = handle_list_head();
    while (e != nullptr && e->id != ids[at]) e = e->next;
    benchmark::DoNotOptimize(e);
    at = (at + stride) % ids.size();
  }
  handle_table_reset();
}
BENCHMARK(BM_ListWalkFind)->Arg(10)->Arg(1'000)->Arg(100'000);

void BM_HandleNewAndRelease(benchmark::State& state) {
  fill_table(state.range(0));
  handle_entry* env = handle_list_head();
  while (env != nullptr && env->kind != HANDLE_ENV) env = env->next;
  for (auto _ : state) {
    int status = 0;
    handle_entry* entry = handle_new(&status);
    entry->kind = HANDLE_TXN;
    entry->activity_owner = env;
    handle_apply_timeout(entry, 0);
    handle_touch(entry);
    handle_release(entry);
  }
  handle_table_reset();
}
BENCHMARK(BM_HandleNewAndRelease)->Arg(10)->Arg(1'000)->Arg(100'000);

// The sweep after a request while a deadline is pending: one clock read.
void BM_SweepBeforeDeadline(benchmark::State& state) {
  fill_table(state.range(0));
  timeout_sweep();  // records the earliest deadline
  for (auto _ : state) timeout_sweep();
  handle_table_reset();
}
BENCHMARK(BM_SweepBeforeDeadline)->Arg(10)->Arg(1'000)->Arg(100'000);

// A full sweep that ends nothing: both passes walk their entries.
void BM_SweepFullWalk(benchmark::State& state) {
  fill_table(state.range(0));
  for (auto _ : state) {
    timeout_sweep_reset();
    timeout_sweep();
  }
  handle_table_reset();
}
BENCHMARK(BM_SweepFullWalk)->Arg(10)->Arg(1'000)->Arg(100'000);

// Deleting an environment's entry with many databases and cursors below it.
void BM_DeleteEnvironmentWithDescendants(benchmark::State& state) {
  const int64_t children = state.range(0);
  clock_set_for_test(kNow);
  for (auto _ : state) {
    state.PauseTiming();
    handle_table_reset();
    int status = 0;
    handle_entry* env = handle_new(&status);
    env->kind = HANDLE_ENV;
    env->activity_owner = env;
    for (int64_t i = 0; i < children; i += 2) {
      handle_entry* db = handle_new(&status);
      db->kind = HANDLE_DB;
      db->parent = env;
      db->activity_owner = env;
      handle_entry* cursor = handle_new(&status);
      cursor->kind = HANDLE_CURSOR;
      cursor->parent = db;
      cursor->activity_owner = env;
    }
    handle_find(env->id);  // index the new entries outside the timing
    state.ResumeTiming();
    handle_delete(env);
  }
  handle_table_reset();
}
BENCHMARK(BM_DeleteEnvironmentWithDescendants)->Arg(10)->Arg(1'000)->Arg(100'000);

}  // namespace
}  // namespace kestrune
