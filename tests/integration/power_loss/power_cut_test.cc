// Durability across a power cut: clients commit durable transactions while
// the server runs over a disk model that loses, at the cut, whatever was
// written since the last flush (flush_model/flush_model.cc, preloaded into
// the server). The power goes at a random flush of the data file, when the
// most writes wait for one (the server is killed in place of that flush);
// the home's data file is then replaced by a state the disk could hold after a cut at that
// moment (every write flushed, plus none, or a random part in order, of the
// writes not yet flushed), the server is started again on it, and every
// record is read back: each commit a client was told of must be there in
// full, and the file must open and read whole.
//
// KESTRUNE_POWER_SEED sets the seed (printed on every run) and
// KESTRUNE_POWER_CYCLES the number of cuts (6; they alternate between one
// client committing one transaction at a time and four at once).
#include <gtest/gtest.h>
#include <kestrune/client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../crash_load/commit_ledger.h"
#include "../crash_load/ledger_session.h"
#include "server_process.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {


constexpr const char* kDatabase = "power.db";

// One client's durable transactions until the server goes away.
struct ClientRun {
  int client = 0;
  unsigned cycle = 0;
  ClientLedger* ledger = nullptr;
  std::atomic<int>* connected = nullptr;
  std::string failure;

  void operator()() {
    LedgerSession session(kDatabase);
    int rc = session.open();
    connected->fetch_add(1);
    if (rc != 0) {
      if (!connection_lost(rc)) failure = "open: " + std::string(client_strerror(rc));
      return;
    }
    for (unsigned n = 1; transaction(session, transaction_tag(cycle, n)); ++n) {
    }
  }

  bool transaction(LedgerSession& session, const std::string& tag) {
    ledger->absent.insert(tag);
    Transaction* txn = nullptr;
    int rc = txn_begin(session.env, nullptr, &txn, 0);
    if (rc == 0) rc = put_all(session.db, txn, log_and_head_records(client, tag));
    if (rc == 0) rc = put_all(session.db, txn, slot_records(client, tag));
    if (rc != 0) {
      if (txn != nullptr) (void)txn_abort(txn);
      return check(rc, "write");
    }
    return commit_into_ledger(txn, tag, ledger, &failure);
  }

  bool check(int rc, const char* what) { return note_answer(rc, what, &failure); }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What the disk holds after the cut: the flushed state, then the writes
// not yet flushed, in order, each kept with probability keep (0: none).
// Answers how many of them were kept, of how many.
std::pair<size_t, size_t> write_cut_state(const std::string& model, const std::string& data_file, double keep,
                                          std::mt19937& random) {
  std::string disk = slurp(model + "/durable");
  const std::string pending = slurp(model + "/pending");
  std::bernoulli_distribution kept(keep);
  size_t writes = 0, applied = 0;
  for (size_t at = 0; at + 16 <= pending.size();) {
    uint64_t head[2];
    std::memcpy(head, pending.data() + at, 16);
    if (at + 16 + head[1] > pending.size()) break;
    ++writes;
    if (kept(random)) {
      ++applied;
      if (disk.size() < head[0] + head[1]) disk.resize(head[0] + head[1], '\0');
      std::memcpy(disk.data() + head[0], pending.data() + at + 16, head[1]);
    }
    at += 16 + head[1];
  }
  std::ofstream out(data_file, std::ios::binary | std::ios::trunc);
  out.write(disk.data(), static_cast<std::streamsize>(disk.size()));
  return {applied, writes};
}

// A server whose data file lives on the model disk.
// cut_at: the flush the power goes at (0: never).
std::unique_ptr<ServerProcess> start_on_model(const std::string& home, const std::string& model, unsigned cut_at) {
  setenv("LD_PRELOAD", KESTRUNE_FLUSH_MODEL_LIBRARY, 1);
  setenv("KESTRUNE_FLUSH_MODEL", model.c_str(), 1);
  setenv("KESTRUNE_FLUSH_MODEL_CUT_AT", std::to_string(cut_at).c_str(), 1);
  // A sanitized server checks that its runtime is loaded first; the model
  // comes before it.
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  const std::string options = asan.empty() ? "verify_asan_link_order=0" : asan + ":verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"-v", "-h", home});
  unsetenv("LD_PRELOAD");
  unsetenv("KESTRUNE_FLUSH_MODEL");
  unsetenv("KESTRUNE_FLUSH_MODEL_CUT_AT");
  if (asan.empty()) {
    unsetenv("ASAN_OPTIONS");
  } else {
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  return server;
}

TEST(PowerCut, EveryAcknowledgedCommitSurvivesACutAndTheFileReadsWhole) {
  const unsigned seed = env_number("KESTRUNE_POWER_SEED", std::random_device{}());
  const unsigned cycles = env_number("KESTRUNE_POWER_CYCLES", 6);
  std::printf("power_cut: KESTRUNE_POWER_SEED=%u cycles=%u\n", seed, cycles);
  std::fflush(stdout);
  std::mt19937 random(seed);

  TempDir dir;
  const std::string home = dir.sub("home", true);
  const std::string model = dir.sub("model", true);
  auto server = start_on_model(home, model, 0);
  ASSERT_TRUE(server->wait_ready()) << server->err();
  {
    LedgerSession setup(kDatabase);
    ASSERT_EQ(setup.open(), 0);
  }
  server->kill_now();
  server = start_on_model(home, model, 8 + random() % 40);
  ASSERT_TRUE(server->wait_ready()) << server->err();

  constexpr int kMostClients = 4;
  std::vector<ClientLedger> ledgers(kMostClients);
  size_t total_acknowledged = 0;
  for (unsigned cycle = 1; cycle <= cycles; ++cycle) {
    const int clients = cycle % 2 == 1 ? 1 : kMostClients;
    std::atomic<int> connected{0};
    std::vector<ClientRun> runs(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      runs[c] = ClientRun{c, cycle, &ledgers[c], &connected, ""};
      threads.emplace_back(std::ref(runs[c]));
    }
    while (connected.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(server->wait_exit(std::chrono::seconds(60)).has_value()) << "cycle " << cycle << ": no cut";
    for (auto& t : threads) t.join();
    for (const ClientRun& run : runs) EXPECT_EQ(run.failure, "") << "cycle " << cycle << " client " << run.client;

    // Every other cut keeps none of the unflushed writes: the harshest.
    const double keep = cycle % 4 < 2 ? 0.0 : 0.5;
    const auto [kept, unflushed] = write_cut_state(model, home + "/data.mdb", keep, random);
    const unsigned next_cut = 8 + random() % 40;
    server = start_on_model(home, model, next_cut);
    ASSERT_TRUE(server->wait_ready()) << "cycle " << cycle << ": " << server->err();

    LedgerSession check(kDatabase);
    ASSERT_EQ(check.open(), 0) << "cycle " << cycle << ": " << server->err();
    Records records;
    ASSERT_EQ(read_all(check.db, &records), 0) << "cycle " << cycle;
    const auto problems = ledger_violations(records, ledgers);
    for (size_t i = 0; i < problems.size() && i < 20; ++i) ADD_FAILURE() << "cycle " << cycle << ": " << problems[i];
    ASSERT_TRUE(problems.empty()) << problems.size() << " violations; KESTRUNE_POWER_SEED=" << seed;

    size_t acknowledged = 0;
    for (int c = 0; c < kMostClients; ++c) {
      ClientLedger& ledger = ledgers[c];
      for (const std::string& tag : ledger.in_flight) {
        (records.count(log_key(c, tag)) != 0 ? ledger.acknowledged : ledger.absent).insert(tag);
      }
      ledger.in_flight.clear();
      acknowledged += ledger.acknowledged.size();
    }
    std::printf("power_cut: cycle %u, %d client(s), cut keeping %zu of %zu unflushed writes; "
                "%zu commits kept in all; next cut at flush %u\n",
                cycle, clients, kept, unflushed, acknowledged, next_cut);
    std::fflush(stdout);
    EXPECT_GT(acknowledged, total_acknowledged) << "cycle " << cycle << " got no commit through";
    total_acknowledged = acknowledged;
  }
}

}  // namespace
}  // namespace kestrune::test
