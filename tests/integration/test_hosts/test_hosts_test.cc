// Test hosts end to end: three hosts on the test host, each with a server
// found through that host's own port mapper, reached by the test's clients
// and by the other hosts, and the nemesis at work on them: a partition, a
// paused server, a killed one, a delay on every link. Nothing is left
// running when the process that made the hosts dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kestrune/client.h>
#include <kestrune/store.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_hosts.h"

namespace kestrune::test {
namespace {

constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;
constexpr uint32_t kShortCallMs = 300;
const char* const kHome = "member";
// How long a call across a cut link is given before it counts as failed;
// across a whole one it takes a few milliseconds.
constexpr std::chrono::milliseconds kCutLimit{500};

// A client of one host's server: an open environment on the home and one
// database in it.
class HostClient {
 public:
  explicit HostClient(const std::string& address, uint32_t call_timeout_ms = 5000) {
    RemoteOptions options;
    options.host = address.c_str();
    options.call_timeout_ms = call_timeout_ms;
    status_ = remote_env_create(&env_, options);
    if (status_ == 0) status_ = env_->open(kHome, kEnvFlags, 0);
    if (status_ == 0) status_ = db_create(&db_, env_, 0);
    if (status_ == 0) status_ = db_->open("records.db", nullptr, KDB_BTREE, KDB_CREATE, 0);
  }
  ~HostClient() {
    if (db_ != nullptr) db_->close(0);
    if (env_ != nullptr) env_->close(0);
  }
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  int status() const { return status_; }
  int ping() { return remote_env_ping(env_); }
  int set_timeout(uint32_t ms) { return remote_env_set_timeout(env_, ms); }
  int put(const std::string& key, const std::string& value) {
    Datum k = datum(key);
    Datum v = datum(value);
    return db_->put(nullptr, &k, &v, 0);
  }
  // 0 with *value set, or the error.
  int get(const std::string& key, std::string* value) {
    Datum k = datum(key);
    Datum v{};
    const int rc = db_->get(nullptr, &k, &v, 0);
    if (rc == 0) value->assign(static_cast<const char*>(v.data), v.size);
    return rc;
  }

 private:
  static Datum datum(const std::string& text) {
    Datum d{};
    d.data = const_cast<char*>(text.data());
    d.size = static_cast<uint32_t>(text.size());
    return d;
  }

  Environment* env_ = nullptr;
  Database* db_ = nullptr;
  int status_ = 0;
};

// Whether a fresh client of the server at address can make an environment
// there, waiting kShortCallMs for each call.
int reach(const std::string& address) {
  RemoteOptions options;
  options.host = address.c_str();
  options.call_timeout_ms = kShortCallMs;
  Environment* env = nullptr;
  const int rc = remote_env_create(&env, options);
  if (env != nullptr) env->close(0);
  return rc;
}

// The round trips of 21 null calls on an open client, shortest first (none
// when a call failed).
std::vector<std::chrono::microseconds> null_call_round_trips(HostClient& client) {
  std::vector<std::chrono::microseconds> trips;
  for (int i = 0; i < 21; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (client.ping() != 0) return {};
    trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  std::sort(trips.begin(), trips.end());
  return trips;
}

std::chrono::microseconds median(const std::vector<std::chrono::microseconds>& trips) {
  return trips.empty() ? std::chrono::microseconds::max() : trips[trips.size() / 2];
}

long long us(std::chrono::microseconds time) { return static_cast<long long>(time.count()); }

// Three hosts, each serving the home "member", for the whole suite; every
// test leaves them joined, undelayed and running.
class ThreeHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!TestHosts::available(&why)) return;
    hosts_ = TestHosts::make(3, &why);
    ASSERT_NE(hosts_, nullptr) << why;
    homes_ = std::make_unique<TempDir>();
    for (int i = 0; i < 3; ++i) start(i);
  }
  static void TearDownTestSuite() {
    for (auto& server : servers_) server.reset();
    hosts_.reset();
    homes_.reset();
  }
  void SetUp() override {
    std::string why;
    if (!TestHosts::available(&why)) GTEST_SKIP() << why;
    ASSERT_NE(hosts_, nullptr);
  }
  // Undoes what a test that failed half-way may have left.
  void TearDown() override {
    if (hosts_ == nullptr) return;
    hosts_->heal();
    hosts_->clear_delay();
    for (int i = 0; i < 3; ++i) {
      if (servers_[i] != nullptr && servers_[i]->running()) {
        TestHosts::resume(servers_[i]->pid());
      } else {
        start(i);
      }
    }
  }

  // (Re)starts host i's server on its own home.
  static void start(int i) {
    servers_[i].reset();
    servers_[i] = hosts_->start_server(
        i, {"--serve-remote-anonymous", "-h", homes_->sub("host" + std::to_string(i) + "/" + kHome, true)});
    ASSERT_NE(servers_[i], nullptr);
    ASSERT_TRUE(servers_[i]->wait_ready()) << "host " << i << ": " << servers_[i]->err();
  }

  static std::string address(int i) { return hosts_->address(i); }

  // A process on host `from` asks host `to`'s port mapper for the server and
  // calls its null procedure over TCP: 0 when it answered.
  static int call_from(int from, int to, std::string* output = nullptr,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return hosts_->run(from, {"rpcinfo", "-T", "tcp", address(to), "351457", "1"}, output, limit);
  }

  static inline std::unique_ptr<TestHosts> hosts_;
  static inline std::unique_ptr<TempDir> homes_;
  static inline std::unique_ptr<ServerProcess> servers_[3];
};

TEST_F(ThreeHosts, EachHostsServerIsFoundThroughItsOwnPortMapperAndKeepsItsOwnRecords) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("host " + std::to_string(i));
    EXPECT_NE(server_port(address(i)), 0);
    HostClient client(address(i));
    ASSERT_EQ(client.status(), 0) << client_strerror(client.status());
    ASSERT_EQ(client.put("who", "host " + std::to_string(i)), 0);
  }
  // Three servers of the one program at once: each registered with a port
  // mapper of its own, on a /run of its own.
  EXPECT_EQ(server_port(), 0) << "the test's own port mapper announces none of them";
  for (int i = 0; i < 3; ++i) {
    HostClient client(address(i));
    ASSERT_EQ(client.status(), 0);
    std::string who;
    ASSERT_EQ(client.get("who", &who), 0);
    EXPECT_EQ(who, "host " + std::to_string(i));
  }
}

TEST_F(ThreeHosts, RecordsFarLargerThanAPacketCrossTheSwitchWhole) {
  // TCP hands the interface segments of up to 64 KiB, checksums unfinished:
  // the switch must pass them on as they are.
  std::string value(512 * 1024, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7 + i / 4096);
  HostClient client(address(2));
  ASSERT_EQ(client.status(), 0);
  ASSERT_EQ(client.put("large", value), 0);
  std::string back;
  ASSERT_EQ(client.get("large", &back), 0);
  EXPECT_TRUE(back == value) << back.size();
}

TEST_F(ThreeHosts, HostsReachEachOthersServers) {
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{0, 2}, {2, 0}, {1, 0}}) {
    std::string output;
    EXPECT_EQ(call_from(from, to, &output), 0) << from << " -> " << to << ": " << output;
    EXPECT_NE(output.find("program 351457 version 1 ready and waiting"), std::string::npos) << output;
  }
  // What a host's own loopback reaches is that host's server, not the test's.
  std::string output;
  EXPECT_EQ(hosts_->run(1, {"rpcinfo", "-p", "127.0.0.1"}, &output), 0) << output;
  EXPECT_NE(output.find(std::to_string(server_port(address(1)))), std::string::npos) << output;
}

TEST_F(ThreeHosts, APartitionCutsAHostOffBothWaysUntilHealed) {
  HostClient connected(address(1), kShortCallMs);
  ASSERT_EQ(connected.status(), 0);
  ASSERT_TRUE(hosts_->partition(1));

  EXPECT_EQ(connected.ping(), KDB_CLIENT_TIMEDOUT) << "a connection made before the partition";
  // A fresh client tries from a process of its own: the RPC runtime
  // (libtirpc 1.3.3) frees an address it cached twice when a host it once
  // found stops answering its port mapper queries, and aborts.
  EXPECT_NE(call_from(TestHosts::kClients, 1, nullptr, kCutLimit), 0);
  EXPECT_EQ(reach(address(0)), 0);
  EXPECT_EQ(reach(address(2)), 0);
  EXPECT_NE(call_from(0, 1, nullptr, kCutLimit), 0) << "host 0 reaches the cut-off host";
  EXPECT_NE(call_from(1, 2, nullptr, kCutLimit), 0) << "the cut-off host reaches host 2";
  EXPECT_EQ(call_from(0, 2), 0);

  hosts_->heal();
  HostClient again(address(1));
  ASSERT_EQ(again.status(), 0) << client_strerror(again.status());
  EXPECT_EQ(again.put("after", "heal"), 0);
  EXPECT_EQ(call_from(0, 1), 0);
  EXPECT_EQ(call_from(1, 2), 0);
}

TEST_F(ThreeHosts, APartitionFromSomeHostsLeavesTheOtherLinks) {
  struct Case {
    int host;
    std::vector<int> from;
  };
  const Case cases[] = {
      {0, {2}},
      {2, {TestHosts::kClients}},
      {1, {0, TestHosts::kClients}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(hosts_->partition(c.host, c.from));
    for (int other : {TestHosts::kClients, 0, 1, 2}) {
      if (other == c.host) continue;
      const bool cut = std::find(c.from.begin(), c.from.end(), other) != c.from.end();
      SCOPED_TRACE("host " + std::to_string(c.host) + " and " + std::to_string(other));
      if (cut) {
        EXPECT_NE(call_from(other, c.host, nullptr, kCutLimit), 0);
      } else {
        EXPECT_EQ(call_from(other, c.host), 0);
      }
    }
    hosts_->heal();
  }
  EXPECT_FALSE(hosts_->partition(3)) << "no such host";
  EXPECT_FALSE(hosts_->partition(0, {1, 7}));
  EXPECT_EQ(call_from(0, 1), 0) << "a refused partition cuts nothing";
}

TEST_F(ThreeHosts, APausedServerTimesOutAndAnswersOnceResumed) {
  HostClient connected(address(2), kShortCallMs);
  ASSERT_EQ(connected.status(), 0);
  ASSERT_TRUE(TestHosts::pause(servers_[2]->pid()));
  EXPECT_EQ(connected.ping(), KDB_CLIENT_TIMEDOUT);
  EXPECT_EQ(reach(address(2)), KDB_CLIENT_TIMEDOUT) << "its port mapper answers; the server does not";
  EXPECT_EQ(reach(address(0)), 0);

  ASSERT_TRUE(TestHosts::resume(servers_[2]->pid()));
  HostClient again(address(2));
  ASSERT_EQ(again.status(), 0) << client_strerror(again.status());
  std::string who;
  EXPECT_EQ(again.get("who", &who), 0);
}

TEST_F(ThreeHosts, AKilledServerIsGoneAndANewOneTakesItsHost) {
  ASSERT_TRUE(TestHosts::kill(servers_[0]->pid()));
  EXPECT_EQ(servers_[0]->wait_exit(), 128 + SIGKILL);
  EXPECT_EQ(reach(address(0)), KDB_CLIENT_NOSERVER);
  EXPECT_EQ(reach(address(1)), 0);
  start(0);
  HostClient client(address(0));
  EXPECT_EQ(client.status(), 0) << client_strerror(client.status());
}

TEST_F(ThreeHosts, ADelayOnEveryLinkShowsInTheRoundTrip) {
  constexpr auto kDelay = std::chrono::milliseconds(5);
  HostClient client(address(0));
  ASSERT_EQ(client.status(), 0);
  const auto before = median(null_call_round_trips(client));
  ASSERT_TRUE(hosts_->set_delay(kDelay));
  const auto delayed = median(null_call_round_trips(client));
  std::string between_hosts;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call_from(1, 2, &between_hosts), 0) << between_hosts;
  const auto host_call =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  hosts_->clear_delay();
  const auto after = median(null_call_round_trips(client));
  std::printf(
      "null call round trip: %lld us; with a %lld us delay on every link %lld us (two links: %lld us expected); "
      "cleared %lld us; rpcinfo from host 1 to host 2, delayed: %lld us\n",
      us(before), us(kDelay), us(delayed), us(2 * kDelay), us(after), us(host_call));
  EXPECT_GE(delayed, kDelay);
  EXPECT_GE(host_call, kDelay);
  EXPECT_FALSE(hosts_->set_delay(std::chrono::milliseconds(-1)));
}

TEST_F(ThreeHosts, JitterSpreadsTheRoundTripsAroundTheDelay) {
  constexpr auto kDelay = std::chrono::milliseconds(4);
  constexpr auto kJitter = std::chrono::milliseconds(3);
  HostClient client(address(1));
  ASSERT_EQ(client.status(), 0);
  ASSERT_TRUE(hosts_->set_delay(kDelay, kJitter));
  const auto trips = null_call_round_trips(client);
  ASSERT_FALSE(trips.empty());
  std::printf("null call round trips with %lld +- %lld us on every link: %lld to %lld us, median %lld us\n", us(kDelay),
              us(kJitter), us(trips.front()), us(trips.back()), us(median(trips)));
  EXPECT_GE(trips.front(), kDelay - kJitter);
  // Each of the 21 is the sum of two draws over 6 ms: they cannot all fall
  // within one millisecond.
  EXPECT_GT(trips.back() - trips.front(), std::chrono::milliseconds(1));
}

// A process that made hosts and dies with no chance to clean up takes its
// hosts' first processes, their port mappers and its servers with it.
TEST(TestHostsTeardown, NothingOutlivesAProcessThatDiesWithoutCleaningUp) {
  std::string why;
  if (!TestHosts::available(&why)) GTEST_SKIP() << why;
  int pids[2];
  ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pids[0]);
    std::string error;
    auto hosts = TestHosts::make(1, &error);
    TempDir home;
    auto server = hosts ? hosts->start_server(0, {"-h", home.sub(kHome, true)}) : nullptr;
    if (server == nullptr || !server->wait_ready()) _exit(1);
    // The host's unshare, its first process, and the port mapper under that.
    auto children = [](pid_t pid) {
      std::istringstream list(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
      std::vector<pid_t> found;
      for (pid_t p; list >> p;) found.push_back(p);
      return found;
    };
    std::vector<pid_t> left{server->pid()};
    for (pid_t pid : children(getpid())) {
      if (pid == server->pid()) continue;
      for (pid_t first : children(pid)) {
        left.push_back(first);
        for (pid_t below : children(first)) left.push_back(below);
      }
    }
    ssize_t ignored = write(pids[1], left.data(), left.size() * sizeof(pid_t));
    (void)ignored;
    raise(SIGKILL);
  }
  close(pids[1]);
  std::vector<pid_t> left(8);
  const ssize_t got = read(pids[0], left.data(), left.size() * sizeof(pid_t));
  close(pids[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not make its host";
  ASSERT_GE(got, static_cast<ssize_t>(3 * sizeof(pid_t))) << "a server, the host's first process and its port mapper";
  left.resize(static_cast<size_t>(got) / sizeof(pid_t));
  for (pid_t pid : left) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto state = [pid] {
      const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      const size_t close = stat.rfind(')');
      return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
    };
    while ((state() != 'X' && state() != 'Z') && std::chrono::steady_clock::now() < end) {
      usleep(1000);
    }
    std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    EXPECT_TRUE(state() == 'X' || state() == 'Z') << "pid " << pid << " still runs: " << command;
  }
}

}  // namespace
}  // namespace kestrune::test
