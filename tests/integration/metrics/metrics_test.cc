// The metrics endpoint against a real server: scraped with curl while
// clients work, its text parses and its figures match the calls made; a
// scraper that connects and sends nothing holds no client up; an abandoned
// transaction's snapshot shows and goes; addresses that cannot be served
// end the start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <kestrune/client.h>
#include <kestrune/store.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote_session.h"
#include "run_program.h"
#include "server_process.h"

// The system's RPC runtime keeps a few bytes per client it creates until
// the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

// The test host is the test's own, so a fixed port is free.
constexpr int kPort = 9464;
const std::string kAddress = "127.0.0.1:" + std::to_string(kPort);

struct Scrape {
  int status = -1;  // curl's
  std::string body;
  std::map<std::string, double> samples;  // "name{labels}" -> value
  std::vector<std::string> bad_lines;
};

// Every line a comment or "name{labels} value".
Scrape scrape(const std::string& path = "/metrics") {
  const ProgramResult run =
      run_program("/usr/bin/curl", {"-sS", "--fail", "--max-time", "10", "http://" + kAddress + path});
  Scrape result;
  result.status = run.status;
  result.body = run.out;
  static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) ([-+]?([0-9.eE+-]+|Inf|NaN))$)");
  size_t at = 0;
  for (size_t end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = run.out.substr(at, end - at);
    std::smatch match;
    if (line.empty() || line[0] == '#') continue;
    if (!std::regex_match(line, match, sample)) {
      result.bad_lines.push_back(line);
      continue;
    }
    result.samples[match[1]] = std::strtod(match[3].str().c_str(), nullptr);
  }
  return result;
}

double sample(const Scrape& s, const std::string& name) {
  auto it = s.samples.find(name);
  return it == s.samples.end() ? -1 : it->second;
}

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() : server_({"-v", "-t", "2", "-h", dir_.sub("alpha", true), "--metrics", kAddress}) {}
  void SetUp() override { ASSERT_TRUE(server_.wait_ready()) << server_.err(); }

  TempDir dir_;
  ServerProcess server_;
};

TEST_F(MetricsTest, ScrapedWhileClientsWorkTheTextParsesAndCountsTheCalls) {
  constexpr int kClients = 3;
  constexpr int kPuts = 150;
  const double accepted_before = sample(scrape(), "kestrune_connections_accepted_total");
  // Holds the home open in the server, so that its map shows.
  RemoteSession holder("alpha", "holder.db");
  ASSERT_EQ(holder.status(), 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c] {
      RemoteSession session("alpha", "t" + std::to_string(c) + ".db");
      ASSERT_EQ(session.status(), 0);
      for (int i = 0; i < kPuts; ++i) ASSERT_EQ(session.put("k" + std::to_string(i), "v"), 0);
    });
  }
  std::vector<Scrape> during;
  for (int i = 0; i < 3; ++i) during.push_back(scrape());
  for (std::thread& t : clients) t.join();
  for (const Scrape& s : during) {
    EXPECT_EQ(s.status, 0);
    EXPECT_TRUE(s.bad_lines.empty()) << s.bad_lines.front();
  }

  const Scrape s = scrape();
  ASSERT_EQ(s.status, 0);
  EXPECT_TRUE(s.bad_lines.empty()) << s.bad_lines.front();
  const double puts = kClients * kPuts;
  EXPECT_EQ(sample(s, R"(kestrune_calls_total{procedure="db_put"})"), puts) << s.body;
  EXPECT_EQ(sample(s, R"(kestrune_call_duration_seconds_count{procedure="db_put"})"), puts);
  EXPECT_EQ(sample(s, R"(kestrune_call_duration_seconds_bucket{procedure="db_put",le="+Inf"})"), puts);
  EXPECT_GT(sample(s, R"(kestrune_call_duration_seconds_sum{procedure="db_put"})"), 0);
  EXPECT_NE(s.body.find("# HELP kestrune_call_duration_seconds "), std::string::npos);
  EXPECT_EQ(sample(s, "kestrune_txn_committed_total"), puts) << "each put outside a transaction commits";
  EXPECT_EQ(sample(s, "kestrune_commit_group_commits_sum"), puts) << "every commit is in one group";
  EXPECT_GE(sample(s, "kestrune_commit_group_commits_count"), 1);
  EXPECT_LE(sample(s, "kestrune_commit_group_commits_count"), puts);
  EXPECT_EQ(sample(s, "kestrune_connections_accepted_total") - accepted_before, kClients + 1)
      << "curl's connections are not the program's";
  EXPECT_EQ(sample(s, R"(kestrune_handles{kind="database"})"), 1) << "the holder's; the others closed theirs";
  EXPECT_EQ(sample(s, R"(kestrune_handles{kind="environment"})"), 1);
  EXPECT_GT(sample(s, R"(kestrune_home_file_bytes{home="alpha"})"), 0);
  EXPECT_GT(sample(s, R"(kestrune_home_map_size_bytes{home="alpha"})"), 0) << "the home stays open in the server";
  EXPECT_GT(sample(s, R"(kestrune_home_map_used_bytes{home="alpha"})"), 0);
  EXPECT_LE(sample(s, R"(kestrune_home_map_used_bytes{home="alpha"})"),
            sample(s, R"(kestrune_home_map_size_bytes{home="alpha"})"));

  EXPECT_NE(scrape("/other").status, 0) << "only /metrics is served";
  const ProgramResult not_found = run_program("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}",
                                                                "http://" + kAddress + "/"});
  EXPECT_EQ(not_found.out, "404");
}

TEST_F(MetricsTest, AScraperThatSendsNothingHoldsNoClientUp) {
  const int loris = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(loris, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(loris, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(loris, "GET /metr", 9, 0), 9);

  RemoteSession session("alpha", "slow.db");
  ASSERT_EQ(session.status(), 0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(session.put("k" + std::to_string(i), "v"), 0);
  const Scrape s = scrape();
  EXPECT_EQ(s.status, 0) << "another scraper is served beside it";
  EXPECT_EQ(sample(s, R"(kestrune_calls_total{procedure="db_put"})"), 200);

  // The half-sent request is still open: the calls above were answered
  // while it was held, not after the endpoint gave up on it.
  char byte;
  EXPECT_EQ(::recv(loris, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(loris);
}

TEST_F(MetricsTest, AnAbandonedTransactionsSnapshotShowsUntilItsDeadline) {
  RemoteSession session("alpha", "t.db");
  ASSERT_EQ(session.status(), 0);
  Transaction* txn = nullptr;
  ASSERT_EQ(txn_begin(session.env(), nullptr, &txn, 0), 0);
  const std::string snapshots = R"(kestrune_home_snapshots{home="alpha"})";
  EXPECT_EQ(sample(scrape(), snapshots), 1) << "the transaction's";
  EXPECT_EQ(sample(scrape(), R"(kestrune_handles{kind="transaction"})"), 1);

  // No call follows; the server ends it on its own at its deadline.
  ASSERT_TRUE(server_.wait_for_out("Timing out txn id", std::chrono::seconds(8))) << server_.out();
  const Scrape after = scrape();
  EXPECT_EQ(sample(after, snapshots), 0) << "the snapshot is released";
  EXPECT_EQ(sample(after, R"(kestrune_handles{kind="transaction"})"), 0);
  EXPECT_EQ(sample(after, "kestrune_txn_aborted_total"), 1);
  EXPECT_NE(txn->abort(), 0) << "the server forgot it";
}

TEST(MetricsStartup, AnAddressThatCannotBeServedEndsTheStartUp) {
  // Something holds the port of the last case.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort + 1);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  struct Case {
    std::string address;
    std::string says;
  };
  // A malformed address is refused with the option; one that cannot be
  // bound when the endpoint starts.
  const Case cases[] = {
      {"127.0.0.1", "--metrics: '127.0.0.1' is not ADDRESS:PORT"},
      {"127.0.0.1:65536", "--metrics: '127.0.0.1:65536' is not ADDRESS:PORT"},
      {"::1:9464", "--metrics: '::1:9464' is not ADDRESS:PORT"},
      {"[::1:9464", "--metrics: '[::1:9464' is not ADDRESS:PORT"},
      {"no-such-host.invalid:9464", "--metrics: 'no-such-host.invalid:9464' is not ADDRESS:PORT"},
      {"127.0.0.1:" + std::to_string(kPort + 1),
       "cannot serve metrics on 127.0.0.1:" + std::to_string(kPort + 1) + ": Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ServerProcess server({"--metrics", c.address});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.err().find(c.says), std::string::npos) << server.err();
  }
  ::close(holder);
}

}  // namespace
}  // namespace kestrune::test
