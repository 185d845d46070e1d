// Round trips of db_put and db_get against a real server, over loopback
// TCP, for values of several sizes. One server and one environment serve
// every benchmark; each benchmark has a database of its own.
#include <benchmark/benchmark.h>

#include <memory>

#include "wire_client.h"

namespace kestrune::test {
namespace {

// Member order matters: dir is built before server, whose arguments use it, and destruction runs
// in reverse, so the client goes first and the directory last.
struct Server {
  // ready turns true only after every step has succeeded; an early return leaves it false and the
  // benchmarks skip themselves.
  Server() : server({"-h", dir.sub("bench", true)}) {
    if (!server.wait_ready()) return;
    client = std::make_unique<WireClient>();
    if (!client->ok()) return;
    env = client->env_create().id;
    if (client->env_open(env, "bench", kEnvOpenFlags | KDB_ENV_NOSYNC) != 0) return;
    ready = true;
  }
  TempDir dir;
  ServerProcess server;
  std::unique_ptr<WireClient> client;
  int32_t env = 0;
  bool ready = false;
};

Server& shared_server() {
  // Built on the first call and kept until the process exits, so startup falls outside the timed
  // loops.
  static Server s;
  return s;
}

int32_t fresh_db(Server& s, const std::string& name) { return s.client->open_db(s.env, name, KDB_BTREE); }

// Cycles through key0 to key999, so from the thousandth put on, db_put overwrites records instead
// of adding them.
std::string key_of(int64_t i) { return "key" + std::to_string(i % 1000); }

void BM_DbPut(benchmark::State& state) {
  Server& s = shared_server();
  if (!s.ready) return state.SkipWithError("no server");
  int32_t db = fresh_db(s, "put" + std::to_string(state.range(0)) + ".db");
  std::string value(static_cast<size_t>(state.range(0)), 'v');
  int64_t i = 0;
  for (auto _ : state) {
    if (s.client->db_put(db, 0, key_of(i++), value).status != 0) return state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  s.client->db_close(db);
}

void BM_DbGet(benchmark::State& state) {
  Server& s = shared_server();
  if (!s.ready) return state.SkipWithError("no server");
  int32_t db = fresh_db(s, "get" + std::to_string(state.range(0)) + ".db");
  std::string value(static_cast<size_t>(state.range(0)), 'v');
  // Stores every key that key_of can produce, so each timed get has a record to find. With the
  // largest size this writes 1000 values of 1 MiB before timing starts.
  for (int64_t i = 0; i < 1000; ++i) s.client->db_put(db, 0, key_of(i), value);
  int64_t i = 0;
  for (auto _ : state) {
    Record r = s.client->db_get(db, 0, key_of(i++));
    // Comparing the length as well catches a reply that succeeds but carries a value of the wrong
    // size.
    if (r.status != 0 || r.data.size() != value.size()) return state.SkipWithError("get failed");
  }
  // Counts value bytes only; keys and protocol overhead are left out of the throughput.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  s.client->db_close(db);
}

BENCHMARK(BM_DbPut)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);
BENCHMARK(BM_DbGet)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);

}  // namespace
}  // namespace kestrune::test

BENCHMARK_MAIN();
