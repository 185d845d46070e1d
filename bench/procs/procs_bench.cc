// Round trips of db_put and db_get against a real server, over loopback
// TCP, for values of several sizes. One server and one environment serve
// every benchmark; each benchmark has a database of its own.
#include <benchmark/benchmark.h>

#include <kestrune/store.h>

#include <memory>
#include <string>

#include "procs_client.h"

namespace kestrune::bench {
namespace {

constexpr uint32_t kEnvOpenFlags =
    KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN | KDB_ENV_NOSYNC;

// Members are destroyed in reverse order, so the client disconnects before the server process is
// killed. ready stays false if any step of the setup fails, and each benchmark then skips itself.
struct Server {
  Server() : server(procs_server_binary()) {
    if (!server.ready()) return;
    client = std::make_unique<ProcsClient>();
    if (!client->ok() || client->env_create(&env) != 0) return;
    if (client->env_open(env, "home", kEnvOpenFlags) != 0) return;
    ready = true;
  }
  ProcsServer server;
  std::unique_ptr<ProcsClient> client;
  int32_t env = 0;
  bool ready = false;
};

// Built on the first call and kept until the program exits, so starting the server falls outside
// the timed loops.
Server& shared_server() {
  static Server s;
  return s;
}

bool fresh_db(Server& s, const std::string& name, int32_t* db) { return s.client->open_btree(s.env, name, db) == 0; }

// Keys repeat after 1000: 0 and 1000 both give key0. Longer put runs therefore overwrite existing
// records.
std::string key_of(int64_t i) { return "key" + std::to_string(i % 1000); }

void BM_DbPut(benchmark::State& state) {
  Server& s = shared_server();
  if (!s.ready) return state.SkipWithError("no server");
  int32_t db = 0;
  if (!fresh_db(s, "put" + std::to_string(state.range(0)) + ".db", &db)) return state.SkipWithError("no database");
  std::string value(static_cast<size_t>(state.range(0)), 'v');
  int64_t i = 0;
  for (auto _ : state) {
    if (s.client->db_put(db, key_of(i++), value) != 0) return state.SkipWithError("put failed");
  }
  // Counts the value bytes only, not the keys or the RPC framing.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  s.client->db_close(db);
}

void BM_DbGet(benchmark::State& state) {
  Server& s = shared_server();
  if (!s.ready) return state.SkipWithError("no server");
  int32_t db = 0;
  if (!fresh_db(s, "get" + std::to_string(state.range(0)) + ".db", &db)) return state.SkipWithError("no database");
  std::string value(static_cast<size_t>(state.range(0)), 'v');
  // Stores every key that key_of can produce before timing starts, so the timed gets look up
  // existing records.
  for (int64_t i = 0; i < 1000; ++i) s.client->db_put(db, key_of(i), value);
  int64_t i = 0;
  for (auto _ : state) {
    ProcsRecord r = s.client->db_get(db, key_of(i++));
    // Comparing the size also catches a reply that succeeds with a value of the wrong length.
    if (r.status != 0 || r.data.size() != value.size()) return state.SkipWithError("get failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  s.client->db_close(db);
}

BENCHMARK(BM_DbPut)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);
BENCHMARK(BM_DbGet)->Arg(16)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);

}  // namespace
}  // namespace kestrune::bench

BENCHMARK_MAIN();
