// Crash safety under load: several clients commit durable transactions
// while the server is killed (SIGKILL) at a random moment; the server is
// started again on the same home and every record is read back. Whatever a
// client was told was committed must be there in full; whatever was aborted,
// failed or never reached its commit must be absent; a transaction whose
// commit was under way when the server died may be either, but never in part.
//
// KESTRUNE_CRASH_SEED sets the seed (printed on every run),
// KESTRUNE_CRASH_CYCLES the number of kills (4), KESTRUNE_CRASH_CLIENTS the
// number of clients (4) and KESTRUNE_CRASH_RECOVERY_LIMIT_MS the longest a
// restart may take from exec to answering calls (1000).
#include <gtest/gtest.h>
#include <kestrune/client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commit_ledger.h"
#include "ledger_session.h"
#include "server_process.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDatabase = "crash.db";

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// One client's part of one cycle: transactions until the server goes away.
// One in eight aborts on purpose; half write their slots in a nested
// transaction, so that a child's commit alone never shows.
struct ClientRun {
  int client = 0;
  unsigned cycle = 0;
  uint32_t seed = 0;
  ClientLedger* ledger = nullptr;
  std::atomic<int>* connected = nullptr;
  std::string failure;  // an answer no server, dead or alive, may give

  void operator()() {
    LedgerSession session(kDatabase);
    int rc = session.open();
    connected->fetch_add(1);
    if (rc != 0) {
      if (!connection_lost(rc)) failure = "open: " + std::string(client_strerror(rc));
      return;
    }
    std::mt19937 random(seed);
    for (unsigned n = 1;; ++n) {
      const std::string tag = transaction_tag(cycle, n);
      const bool aborts = random() % 8 == 0;
      const bool nested = random() % 2 == 0;
      if (!transaction(session, tag, aborts, nested)) return;
    }
  }

  // False once the connection is lost or an answer was wrong.
  bool transaction(LedgerSession& session, const std::string& tag, bool aborts, bool nested) {
    ledger->absent.insert(tag);
    Transaction* txn = nullptr;
    int rc = txn_begin(session.env, nullptr, &txn, 0);
    if (rc != 0) return check(rc, "txn_begin");
    rc = put_all(session.db, txn, log_and_head_records(client, tag));
    if (rc == 0 && nested) {
      Transaction* child = nullptr;
      rc = txn_begin(session.env, txn, &child, 0);
      if (rc == 0) rc = put_all(session.db, child, slot_records(client, tag));
      if (rc == 0) {
        rc = txn_commit(child, 0);
      } else if (child != nullptr) {
        (void)txn_abort(child);
      }
    } else if (rc == 0) {
      rc = put_all(session.db, txn, slot_records(client, tag));
    }
    if (rc != 0 || aborts) {
      const int abort_rc = txn_abort(txn);
      if (rc != 0) return check(rc, "write");
      return check(abort_rc, "txn_abort");
    }
    return commit_into_ledger(txn, tag, ledger, &failure);
  }

  bool check(int rc, const char* what) { return note_answer(rc, what, &failure); }
};

// The ledger's checker must see each kind of fault a crash could cause.
TEST(CrashLedger, NamesEveryKindOfPartialOrLostCommit) {
  auto committed = [](std::initializer_list<std::string> tags) {
    Records records;
    for (const std::string& tag : tags) {
      for (auto& [k, v] : log_and_head_records(0, tag)) records[k] = v;
      for (auto& [k, v] : slot_records(0, tag)) records[k] = v;
    }
    return records;
  };
  const std::string a = transaction_tag(1, 1), b = transaction_tag(1, 2), c = transaction_tag(1, 3);
  ClientLedger ledger;
  ledger.acknowledged = {a, b};
  ledger.in_flight = {c};
  ledger.absent = {transaction_tag(1, 4)};

  struct Case {
    const char* name;
    Records records;
    std::string expected;  // part of the first violation; "" for none
  };
  std::vector<Case> cases;
  cases.push_back({"every acknowledged commit", committed({a, b}), ""});
  cases.push_back({"in-flight commit present whole", committed({a, b, c}), ""});
  cases.push_back({"acknowledged commit lost", committed({a}), "acknowledged commit c00/" + b + " is missing"});
  Records without_slots = committed({a, b});
  without_slots[log_key(0, c)] = log_value(0, c);
  without_slots[head_key(0)] = head_value(0, c);
  cases.push_back({"in-flight log and head without its slots", without_slots, "slot/0 holds " + b});
  Records torn_slots = committed({a, b, c});
  torn_slots[slot_key(0, 2)] = slot_value(0, 2, b);
  cases.push_back({"slots of two transactions", torn_slots, "slot/2 holds " + b});
  Records aborted = committed({a, b});
  aborted[log_key(0, transaction_tag(1, 4))] = log_value(0, transaction_tag(1, 4));
  cases.push_back({"aborted transaction visible", aborted, "never acknowledged but is visible"});
  Records altered = committed({a, b});
  altered[log_key(0, a)].back() ^= 1;
  cases.push_back({"acknowledged record altered", altered, "reads back altered"});
  Records stray = committed({a, b});
  stray["c00/other"] = "x";
  cases.push_back({"record nobody wrote", stray, "record c00/other written by nobody"});

  for (const Case& test : cases) {
    const auto problems = ledger_violations(test.records, {ledger});
    if (test.expected.empty()) {
      EXPECT_TRUE(problems.empty()) << test.name << ": " << problems.front();
    } else {
      ASSERT_FALSE(problems.empty()) << test.name;
      EXPECT_NE(problems.front().find(test.expected), std::string::npos) << test.name << ": " << problems.front();
    }
  }
}

TEST(CrashLoad, EveryAcknowledgedCommitSurvivesAKillAndNothingElseShows) {
  const unsigned seed = env_number("KESTRUNE_CRASH_SEED", std::random_device{}());
  const unsigned cycles = env_number("KESTRUNE_CRASH_CYCLES", 4);
  const int clients = static_cast<int>(env_number("KESTRUNE_CRASH_CLIENTS", 4));
  const long long recovery_limit_ms = env_number("KESTRUNE_CRASH_RECOVERY_LIMIT_MS", 1000);
  std::printf("crash_load: KESTRUNE_CRASH_SEED=%u cycles=%u clients=%d\n", seed, cycles, clients);
  std::fflush(stdout);
  std::mt19937 random(seed);

  TempDir dir;
  const std::string home = dir.sub("home", true);
  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"-v", "-h", home});
  ASSERT_TRUE(server->wait_ready()) << server->err();
  {
    LedgerSession setup(kDatabase);  // creates the database before the clients race to open it
    ASSERT_EQ(setup.open(), 0);
  }

  std::vector<ClientLedger> ledgers(clients);
  long long worst_recovery_ms = 0;
  size_t total_acknowledged = 0;
  for (unsigned cycle = 1; cycle <= cycles; ++cycle) {
    const unsigned delay_ms = 20 + random() % 400;
    std::atomic<int> connected{0};
    std::vector<ClientRun> runs(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      runs[c] = ClientRun{c, cycle, static_cast<uint32_t>(random()), &ledgers[c], &connected, ""};
      threads.emplace_back(std::ref(runs[c]));
    }
    while (connected.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    server->kill_now();
    for (auto& t : threads) t.join();
    for (const ClientRun& run : runs) EXPECT_EQ(run.failure, "") << "cycle " << cycle << " client " << run.client;

    const auto exec_time = Clock::now();
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"-v", "-h", home});
    ASSERT_TRUE(server->wait_ready()) << "cycle " << cycle << ": " << server->err();
    const long long recovery_ms = elapsed_ms(exec_time);
    worst_recovery_ms = std::max(worst_recovery_ms, recovery_ms);
    EXPECT_LE(recovery_ms, recovery_limit_ms) << "cycle " << cycle << ": restart took " << recovery_ms << " ms";
    EXPECT_TRUE(server->wait_for_out("Ready to receive requests")) << server->out();

    LedgerSession check(kDatabase);
    ASSERT_EQ(check.open(), 0) << "cycle " << cycle;
    Records records;
    ASSERT_EQ(read_all(check.db, &records), 0) << "cycle " << cycle;
    const auto problems = ledger_violations(records, ledgers);
    for (size_t i = 0; i < problems.size() && i < 20; ++i) ADD_FAILURE() << "cycle " << cycle << ": " << problems[i];
    ASSERT_TRUE(problems.empty()) << problems.size() << " violations; KESTRUNE_CRASH_SEED=" << seed;

    // What was in flight is settled now: present whole or absent for good.
    size_t acknowledged = 0, in_flight = 0, in_flight_kept = 0, aborted = 0;
    for (int c = 0; c < clients; ++c) {
      ClientLedger& ledger = ledgers[c];
      for (const std::string& tag : ledger.in_flight) {
        ++in_flight;
        if (records.count(log_key(c, tag)) != 0) {
          ++in_flight_kept;
          ledger.acknowledged.insert(tag);
        } else {
          ledger.absent.insert(tag);
        }
      }
      ledger.in_flight.clear();
      acknowledged += ledger.acknowledged.size();
      aborted += ledger.absent.size();
    }
    total_acknowledged = acknowledged;
    std::printf("crash_load: cycle %u killed after %u ms; %zu commits kept in all, %zu in flight (%zu kept), "
                "%zu never committed; restart to ready %lld ms\n",
                cycle, delay_ms, acknowledged, in_flight, in_flight_kept, aborted, recovery_ms);
    std::fflush(stdout);
  }
  EXPECT_GT(total_acknowledged, 0u) << "no client got a commit through";
  std::printf("crash_load: %u cycles, worst restart to ready %lld ms, seed %u\n", cycles, worst_recovery_ms, seed);
}

}  // namespace
}  // namespace kestrune::test
