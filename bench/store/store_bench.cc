// The embedded store's costs in process: a read, an autocommit write with
// and without waiting for the disk, one cursor step, and the commit of a
// ten-write transaction. Each has a twin in raw LMDB over the same records,
// and the run ends with a table of each operation beside its twin.
#include <benchmark/benchmark.h>
#include <kestrune/store.h>
#include <lmdb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kestrune;

constexpr int kKeys = 10000;

// Eleven characters and the terminator fit in the 16 bytes. Zero padding makes byte order equal
// numeric order: key00000009 sorts before key00000010.
std::string key_of(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "key%08d", i);
  return b;
}
// The Datum borrows the string's bytes without copying them. The string must outlive every use of
// the Datum, which is why callers keep each key in a named variable.
Datum in(const std::string& s) {
  Datum d{};
  d.data = const_cast<char*>(s.data());
  d.size = static_cast<uint32_t>(s.size());
  return d;
}

// A home in the temporary directory with one btree of kKeys records of
// 100 bytes; removed when the benchmark ends.
class Home {
 public:
  // Loads all records in a single transaction, so filling costs one commit instead of kKeys. Any
  // failed open, put or commit aborts the process, as no benchmark could run without the data.
  explicit Home(uint32_t env_flags) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune_bench_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path only after this
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    if (db_env_create(&env, 0) != 0 || env->open(path_.c_str(), KDB_CREATE | KDB_INIT_TXN | env_flags, 0) != 0) {
      std::abort();
    }
    if (db_create(&db, env, 0) != 0 || db->open("bench.db", nullptr, KDB_BTREE, KDB_CREATE, 0) != 0) std::abort();
    std::string value(100, 'v');
    Transaction* t = nullptr;
    txn_begin(env, nullptr, &t, 0);
    for (int i = 0; i < kKeys; ++i) {
      std::string k = key_of(i);
      Datum key = in(k), data = in(value);
      if (db->put(t, &key, &data, 0) != 0) std::abort();
    }
    if (txn_commit(t, 0) != 0) std::abort();
  }
  // The database is closed before the environment it belongs to, and the files go last. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~Home() {
    db->close(0);
    env->close(0);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Environment* env = nullptr;
  Database* db = nullptr;

 private:
  std::string path_;
};

void BM_Get(benchmark::State& state) {
  Home home(KDB_ENV_NOSYNC);
  std::string keys[64];
  // Scatters the reads over the tree: the first indexes are 0, 7919 and 5838 (15838 modulo 10000).
  // 7919 shares no factor with 10000, so the 64 keys differ. Building them here keeps the
  // formatting out of the timing.
  for (int i = 0; i < 64; ++i) keys[i] = key_of((i * 7919) % kKeys);
  size_t n = 0;
  for (auto _ : state) {
    // The mask wraps n at 64 and works because the array size is a power of two.
    Datum key = in(keys[n++ & 63]), data{};
    if (home.db->get(nullptr, &key, &data, 0) != 0) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(data.data);
  }
}
BENCHMARK(BM_Get);

// The body shared by both autocommit benchmarks, which differ only in env_flags. With no
// transaction passed, each put commits by itself. The keys stay within those already loaded, so
// puts replace records and the record count stays at kKeys.
void put_loop(benchmark::State& state, uint32_t env_flags) {
  Home home(env_flags);
  std::string value(100, 'w');
  int i = 0;
  for (auto _ : state) {
    std::string k = key_of(i++ % kKeys);
    Datum key = in(k), data = in(value);
    if (home.db->put(nullptr, &key, &data, 0) != 0) state.SkipWithError("put failed");
  }
}
void BM_PutAutocommitNoSync(benchmark::State& state) { put_loop(state, KDB_ENV_NOSYNC); }
void BM_PutAutocommitSync(benchmark::State& state) { put_loop(state, 0); }
BENCHMARK(BM_PutAutocommitNoSync);
BENCHMARK(BM_PutAutocommitSync);

void BM_CursorNext(benchmark::State& state) {
  Home home(KDB_ENV_NOSYNC);
  Cursor* c = nullptr;
  if (home.db->cursor(nullptr, &c, 0) != 0) std::abort();
  for (auto _ : state) {
    Datum key{}, data{};
    int rc = c->get(&key, &data, KDB_NEXT);
    // Stepping past the last record starts over at the first, so the loop can run for any number
    // of iterations. About one iteration in 10,000 therefore makes two calls.
    if (rc == KDB_NOTFOUND) rc = c->get(&key, &data, KDB_FIRST);
    if (rc != 0) state.SkipWithError("cursor step failed");
    benchmark::DoNotOptimize(data.data);
  }
  c->close();
}
BENCHMARK(BM_CursorNext);

void BM_CursorNextInTransaction(benchmark::State& state) {
  Home home(KDB_ENV_NOSYNC);
  Transaction* t = nullptr;
  Cursor* c = nullptr;
  if (txn_begin(home.env, nullptr, &t, 0) != 0 || home.db->cursor(t, &c, 0) != 0) std::abort();
  for (auto _ : state) {
    Datum key{}, data{};
    int rc = c->get(&key, &data, KDB_NEXT);
    if (rc == KDB_NOTFOUND) rc = c->get(&key, &data, KDB_FIRST);
    if (rc != 0) state.SkipWithError("cursor step failed");
    benchmark::DoNotOptimize(data.data);
  }
  // The cursor was opened inside t, so it is closed before the transaction ends. Aborting is
  // enough because the loop only reads.
  c->close();
  txn_abort(t);
}
BENCHMARK(BM_CursorNextInTransaction);

// One iteration covers the begin, ten puts and the commit, so the reported time is for the whole
// transaction, not for one write.
void BM_CommitOfTenWrites(benchmark::State& state) {
  Home home(KDB_ENV_NOSYNC);
  std::string value(100, 'c');
  int i = 0;
  for (auto _ : state) {
    Transaction* t = nullptr;
    if (txn_begin(home.env, nullptr, &t, 0) != 0) state.SkipWithError("begin failed");
    for (int w = 0; w < 10; ++w) {
      // i carries on across transactions: the first writes keys 0 to 9, the next 10 to 19, and
      // after 1,000 transactions it is back at key 0.
      std::string k = key_of(i++ % kKeys);
      Datum key = in(k), data = in(value);
      if (home.db->put(t, &key, &data, 0) != 0) state.SkipWithError("put failed");
    }
    if (txn_commit(t, 0) != 0) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_CommitOfTenWrites);

// ---- Raw LMDB twins: the same records, and the same operations as
// LMDB's own calls. Each comes in two layouts: a plain one (the unnamed
// database, the user's keys as they are) and the store's (a named
// database beside a second one, each key behind a 4-byte table id), which
// shows what of the store's cost is LMDB's own for that layout. ----

enum class RawLayout { kPlain, kLikeStore };

// A home with one LMDB database of kKeys records of 100 bytes; removed when
// the benchmark ends.
class RawHome {
 public:
  RawHome(unsigned env_flags, RawLayout layout) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune_bench_raw_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    const bool like_store = layout == RawLayout::kLikeStore;
    if (like_store) prefix_.assign("\0\0\0\1", 4);
    if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{1} << 30) != 0 ||
        mdb_env_set_maxdbs(env, 4) != 0 || mdb_env_open(env, path_.c_str(), MDB_NOTLS | env_flags, 0600) != 0) {
      std::abort();
    }
    MDB_txn* t = nullptr;
    MDB_dbi dups = 0;
    if (mdb_txn_begin(env, nullptr, 0, &t) != 0 || mdb_dbi_open(t, like_store ? "main" : nullptr, MDB_CREATE, &dbi) != 0 ||
        (like_store && mdb_dbi_open(t, "dups", MDB_CREATE | MDB_DUPSORT, &dups) != 0)) {
      std::abort();
    }
    std::string value(100, 'v');
    for (int i = 0; i < kKeys; ++i) {
      std::string k = key(i);
      MDB_val kv = val(k), data = val(value);
      if (mdb_put(t, dbi, &kv, &data, 0) != 0) std::abort();
    }
    if (mdb_txn_commit(t) != 0) std::abort();
  }
  ~RawHome() {
    mdb_env_close(env);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string key(int i) const { return prefix_ + key_of(i); }
  static MDB_val val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

 private:
  std::string path_;
  std::string prefix_;
};

// A get in a read transaction reset after the read and renewed before the
// next, as a reader that lets go of its snapshot between calls does.
void raw_get(benchmark::State& state, RawLayout layout) {
  RawHome home(MDB_NOSYNC, layout);
  std::string keys[64];
  for (int i = 0; i < 64; ++i) keys[i] = home.key((i * 7919) % kKeys);
  MDB_txn* t = nullptr;
  if (mdb_txn_begin(home.env, nullptr, MDB_RDONLY, &t) != 0) std::abort();
  mdb_txn_reset(t);
  size_t n = 0;
  for (auto _ : state) {
    MDB_val key = RawHome::val(keys[n++ & 63]), data;
    if (mdb_txn_renew(t) != 0 || mdb_get(t, home.dbi, &key, &data) != 0) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(data.mv_data);
    mdb_txn_reset(t);
  }
  mdb_txn_abort(t);
}

void raw_put_loop(benchmark::State& state, unsigned env_flags, RawLayout layout) {
  RawHome home(env_flags, layout);
  std::string value(100, 'w');
  int i = 0;
  for (auto _ : state) {
    std::string k = home.key(i++ % kKeys);
    MDB_val key = RawHome::val(k), data = RawHome::val(value);
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(home.env, nullptr, 0, &t) != 0 || mdb_put(t, home.dbi, &key, &data, 0) != 0 ||
        mdb_txn_commit(t) != 0) {
      state.SkipWithError("put failed");
    }
  }
}

// A step of an LMDB cursor in a read transaction held for the whole walk:
// the twin of both cursor benchmarks.
void raw_cursor_next(benchmark::State& state, RawLayout layout) {
  RawHome home(MDB_NOSYNC, layout);
  MDB_txn* t = nullptr;
  MDB_cursor* c = nullptr;
  if (mdb_txn_begin(home.env, nullptr, MDB_RDONLY, &t) != 0 || mdb_cursor_open(t, home.dbi, &c) != 0) std::abort();
  for (auto _ : state) {
    MDB_val key, data;
    int rc = mdb_cursor_get(c, &key, &data, MDB_NEXT);
    if (rc == MDB_NOTFOUND) rc = mdb_cursor_get(c, &key, &data, MDB_FIRST);
    if (rc != 0) state.SkipWithError("cursor step failed");
    benchmark::DoNotOptimize(data.mv_data);
  }
  mdb_cursor_close(c);
  mdb_txn_abort(t);
}

void raw_commit_of_ten_writes(benchmark::State& state, RawLayout layout) {
  RawHome home(MDB_NOSYNC, layout);
  std::string value(100, 'c');
  int i = 0;
  for (auto _ : state) {
    MDB_txn* t = nullptr;
    if (mdb_txn_begin(home.env, nullptr, 0, &t) != 0) state.SkipWithError("begin failed");
    for (int w = 0; w < 10; ++w) {
      std::string k = home.key(i++ % kKeys);
      MDB_val key = RawHome::val(k), data = RawHome::val(value);
      if (mdb_put(t, home.dbi, &key, &data, 0) != 0) state.SkipWithError("put failed");
    }
    if (mdb_txn_commit(t) != 0) state.SkipWithError("commit failed");
  }
}

void BM_RawGet(benchmark::State& state) { raw_get(state, RawLayout::kPlain); }
void BM_RawPutAutocommitNoSync(benchmark::State& state) { raw_put_loop(state, MDB_NOSYNC, RawLayout::kPlain); }
void BM_RawPutAutocommitSync(benchmark::State& state) { raw_put_loop(state, 0, RawLayout::kPlain); }
void BM_RawCursorNext(benchmark::State& state) { raw_cursor_next(state, RawLayout::kPlain); }
void BM_RawCommitOfTenWrites(benchmark::State& state) { raw_commit_of_ten_writes(state, RawLayout::kPlain); }
void BM_RawLikeStoreGet(benchmark::State& state) { raw_get(state, RawLayout::kLikeStore); }
void BM_RawLikeStorePutAutocommitNoSync(benchmark::State& state) {
  raw_put_loop(state, MDB_NOSYNC, RawLayout::kLikeStore);
}
void BM_RawLikeStorePutAutocommitSync(benchmark::State& state) { raw_put_loop(state, 0, RawLayout::kLikeStore); }
void BM_RawLikeStoreCursorNext(benchmark::State& state) { raw_cursor_next(state, RawLayout::kLikeStore); }
void BM_RawLikeStoreCommitOfTenWrites(benchmark::State& state) {
  raw_commit_of_ten_writes(state, RawLayout::kLikeStore);
}
BENCHMARK(BM_RawGet);
BENCHMARK(BM_RawPutAutocommitNoSync);
BENCHMARK(BM_RawPutAutocommitSync);
BENCHMARK(BM_RawCursorNext);
BENCHMARK(BM_RawCommitOfTenWrites);
BENCHMARK(BM_RawLikeStoreGet);
BENCHMARK(BM_RawLikeStorePutAutocommitNoSync);
BENCHMARK(BM_RawLikeStorePutAutocommitSync);
BENCHMARK(BM_RawLikeStoreCursorNext);
BENCHMARK(BM_RawLikeStoreCommitOfTenWrites);

// The console report, then each store operation beside its raw LMDB twin:
// medians of the repetitions (of the one run without repetitions), CPU time.
class TwinReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Each store operation, its plain twin, and its twin in the store's layout.
    static const char* const kTwins[][3] = {
        {"BM_Get", "BM_RawGet", "BM_RawLikeStoreGet"},
        {"BM_PutAutocommitNoSync", "BM_RawPutAutocommitNoSync", "BM_RawLikeStorePutAutocommitNoSync"},
        {"BM_PutAutocommitSync", "BM_RawPutAutocommitSync", "BM_RawLikeStorePutAutocommitSync"},
        {"BM_CursorNext", "BM_RawCursorNext", "BM_RawLikeStoreCursorNext"},
        {"BM_CursorNextInTransaction", "BM_RawCursorNext", "BM_RawLikeStoreCursorNext"},
        {"BM_CommitOfTenWrites", "BM_RawCommitOfTenWrites", "BM_RawLikeStoreCommitOfTenWrites"},
    };
    std::FILE* out = stdout;
    std::fprintf(out, "\n%-28s %13s %13s %8s %15s %8s\n", "operation (CPU, median)", "store", "raw LMDB", "ratio",
                 "raw, its layout", "ratio");
    for (const auto& twin : kTwins) {
      double ours = median(twin[0]), raw = median(twin[1]), like = median(twin[2]);
      if (ours <= 0 || raw <= 0) continue;
      std::fprintf(out, "%-28s %10.1f ns %10.1f ns %7.2fx", twin[0] + 3, ours, raw, ours / raw);
      if (like > 0) std::fprintf(out, " %12.1f ns %7.2fx", like, ours / like);
      std::fprintf(out, "\n");
    }
  }

 private:
  double median(const std::string& name) {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TwinReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
