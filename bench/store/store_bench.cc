// The embedded store's costs in process: a read, an autocommit write with
// and without waiting for the disk, one cursor step, and the commit of a
// ten-write transaction.
#include <benchmark/benchmark.h>
#include <kestrune/store.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace
