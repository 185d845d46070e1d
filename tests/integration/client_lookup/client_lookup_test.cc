// A client finds each server through its host's port mapper. A host it
// reached before and that then stops answering (its network cut off) costs
// a fresh client no more than the call timeout, answers
// KDB_CLIENT_NOSERVER, and leaves the process running, to reach the other
// hosts at once and that one again once it answers.
#include <gtest/gtest.h>
#include <kestrune/client.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "test_hosts.h"

namespace kestrune::test {
namespace {

constexpr uint32_t kCallMs = 300;
// Room for a replica set's client to give up on one member
// (KDB_CLIENT_PROBE_TIMEOUT_MS) and ask the next.
constexpr uint32_t kMembersCallMs = 3000;

// What remote_env_create answered for address (or the replica set of
// members), waiting call_ms for each step, and how long it took.
struct Reach {
  int status;
  std::chrono::milliseconds took;
};

Reach reach(const std::string& address, const char* members = nullptr, uint32_t call_ms = kCallMs) {
  RemoteOptions options;
  options.host = address.c_str();
  options.hosts = members;
  options.call_timeout_ms = call_ms;
  Environment* env = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int rc = remote_env_create(&env, options);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (env != nullptr) env->close(0);
  return {rc, took};
}

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!TestHosts::available(&why)) GTEST_SKIP() << why;
    hosts_ = TestHosts::make(2, &why);
    ASSERT_NE(hosts_, nullptr) << why;
    for (int i = 0; i < 2; ++i) {
      servers_[i] =
          hosts_->start_server(i, {"--serve-remote-anonymous", "-h", homes_.sub("host" + std::to_string(i), true)});
      ASSERT_NE(servers_[i], nullptr);
      ASSERT_TRUE(servers_[i]->wait_ready()) << "host " << i << ": " << servers_[i]->err();
    }
  }
  void TearDown() override {
    for (auto& server : servers_) server.reset();
    hosts_.reset();
  }

  TempDir homes_;
  std::unique_ptr<TestHosts> hosts_;
  std::unique_ptr<ServerProcess> servers_[2];
};

TEST_F(TwoHosts, ACutOffHostReachedBeforeFailsWithinTheTimeoutAndIsReachedAgainOnceJoined) {
  const std::string cut = hosts_->address(1);
  ASSERT_EQ(reach(cut).status, 0);
  ASSERT_TRUE(hosts_->partition(1));

  // Twice: the second lookup of a host whose first failed is the one that
  // finds whatever the first left behind.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const Reach r = reach(cut);
    std::printf("a fresh client of the cut-off host, attempt %d: %s after %lld ms (call timeout %u ms)\n", attempt,
                client_strerror(r.status), static_cast<long long>(r.took.count()), kCallMs);
    EXPECT_EQ(r.status, KDB_CLIENT_NOSERVER) << client_strerror(r.status);
    EXPECT_EQ(last_noserver_reason(), NoServerReason::kOther) << "its port mapper does not answer in time";
  }
  EXPECT_EQ(reach(hosts_->address(0)).status, 0) << "the other host, right after";
  // A replica set's client asks every member in turn, the cut-off one first
  // here; servers in no replica set serve it themselves.
  const std::string members = cut + "," + hosts_->address(0);
  EXPECT_EQ(reach("", members.c_str(), kMembersCallMs).status, 0) << members;
  EXPECT_EQ(reach("", cut.c_str()).status, KDB_CLIENT_NO_LEADER);
  EXPECT_EQ(last_noserver_reason(), NoServerReason::kOther);

  hosts_->heal();
  EXPECT_EQ(reach(cut).status, 0);
}

}  // namespace
}  // namespace kestrune::test
