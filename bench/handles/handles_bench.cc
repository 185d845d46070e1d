// The handle table and the sweep with few and many live entries: finding an
// entry, making and releasing one, and a sweep that finds nothing to end
// (the usual case after a request), both the early exit before the earliest
// deadline and a full walk, and what a db_get and the sweep after it cost
// with thousands of idle environments beside the one in use.
#include <benchmark/benchmark.h>
#include <kestrune/store.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "handles/handle_table.h"
#include "handles/timeout_sweep.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "procs/entries.h"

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

// A full sweep that ends nothing: both passes walk their entries. Lowering
// the idle floor below the clock stands for a deadline that moved earlier,
// which is what makes the environment pass walk.
void BM_SweepFullWalk(benchmark::State& state) {
  fill_table(state.range(0));
  for (auto _ : state) {
    timeout_sweep_reset();
    handle_idle_floor_lower(kNow - 1);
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

// One served db_get as the dispatch runs it, without the wire: the
// procedure (entry lookups and touches, a read of one small record from a
// real store) and then the sweep, with state.range(0) idle environments
// beside the one in use and no transaction or cursor live, so that no
// pending deadline holds the sweep off.
class GetFixture {
 public:
  explicit GetFixture(int64_t idle_environments) {
    handle_table_reset();
    timeout_sweep_reset();
    clock_set_for_test(kNow);
    idletimeout = 86'400;
    char pattern[] = "/tmp/handles_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    home_ = pattern;
    for (int64_t i = 0; i < idle_environments; ++i) made(HANDLE_ENV, nullptr, nullptr);
    if (db_env_create(&env_, 0) != 0 || env_->open(home_.c_str(), KDB_CREATE | KDB_INIT_MPOOL, 0) != 0) return;
    Database* db = nullptr;
    if (db_create(&db, env_, 0) != 0 || db->open("bench.db", nullptr, KDB_BTREE, KDB_CREATE, 0) != 0) return;
    char key_bytes[] = "key";
    char value_bytes[] = "a value of a few bytes";
    Datum key{key_bytes, sizeof key_bytes, 0, 0, 0, 0, 0};
    Datum value{value_bytes, sizeof value_bytes, 0, 0, 0, 0, 0};
    if (db->put(nullptr, &key, &value, 0) != 0) return;
    handle_entry* env_entry = made(HANDLE_ENV, env_, nullptr);
    db_id_ = made(HANDLE_DB, db, env_entry)->id;
    timeout_sweep();  // settles the floor, as the calls before would have
  }
  ~GetFixture() {
    handle_table_reset();
    timeout_sweep_reset();
    if (env_ != nullptr) (void)env_->close(0);
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  int32_t db_id() const { return db_id_; }

 private:
  static handle_entry* made(uint32_t kind, void* object, handle_entry* environment) {
    int status = 0;
    handle_entry* entry = handle_new(&status);
    entry->kind = kind;
    entry->object = object;
    entry->parent = environment;
    entry->activity_owner = kind == HANDLE_ENV ? entry : environment;
    handle_touch(entry);
    return entry;
  }

  std::string home_;
  Environment* env_ = nullptr;
  int32_t db_id_ = 0;
};

void BM_DbGetAndSweep(benchmark::State& state) {
  GetFixture fixture(state.range(0));
  if (fixture.db_id() == 0) {
    state.SkipWithError("could not make the store");
    return;
  }
  char key_bytes[] = "key";
  __db_get_msg msg{};
  msg.db_id = fixture.db_id();
  msg.key.key_len = sizeof key_bytes;
  msg.key.key_val = key_bytes;
  for (auto _ : state) {
    __db_get_reply* reply = __db_db_get_1(&msg);
    if (reply->status != 0) {
      state.SkipWithError("db_get failed");
      break;
    }
    timeout_sweep();
  }
}
BENCHMARK(BM_DbGetAndSweep)->Arg(0)->Arg(5'000);

}  // namespace
}  // namespace kestrune
