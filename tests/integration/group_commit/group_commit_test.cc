// Durable commits from many clients at once share the server's turns, and
// so their LMDB write and flush. When that shared commit fails (here: the
// disk fills), no reply of the group may claim success: every put answered 0
// is there after a restart, every put answered otherwise is not, whichever
// of its turn's neighbours failed with it. The disk is a small tmpfs in the
// test host's own mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kestrune/server_stats.h>

#include "remote_session.h"
#include "server_process.h"
#include "small_disk.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libtirpc.so\n"; }

namespace kestrune::test {
namespace {

constexpr int kClients = 8;

std::string value_of(int client, int i) { return std::string(9000 + (i % 5) * 1000, static_cast<char>('a' + client)); }

// What each client was told about each of its puts.
struct Outcomes {
  std::map<std::string, std::string> acknowledged;
  std::vector<std::string> refused;
  std::map<int, int> statuses;  // status -> count
};

TEST(GroupCommit, FailedSharedCommitFailsEveryReplyOfItsGroup) {
  SmallDisk disk("6m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.error());
  std::string home = disk.path("full");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);

  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"-h", home});
  ASSERT_TRUE(server->wait_ready());
  std::vector<Outcomes> outcomes(kClients);
  {
    std::vector<std::unique_ptr<RemoteSession>> sessions;
    for (int c = 0; c < kClients; ++c) {
      sessions.push_back(std::make_unique<RemoteSession>("full", "f.db"));
      ASSERT_EQ(sessions.back()->status(), 0);
    }
    // Every client writes until the disk has refused it a few times, so
    // that refusals land in turns shared with other clients' puts.
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        int refusals = 0;
        for (int i = 0; i < 2000 && refusals < 20; ++i) {
          std::string key = "c" + std::to_string(c) + "-" + std::to_string(i);
          int rc = sessions[c]->put(key, value_of(c, i));
          ++outcomes[c].statuses[rc];
          if (rc == 0) {
            outcomes[c].acknowledged[key] = value_of(c, i);
          } else {
            outcomes[c].refused.push_back(key);
            ++refusals;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  size_t acknowledged = 0, refused = 0;
  for (const Outcomes& o : outcomes) {
    acknowledged += o.acknowledged.size();
    refused += o.refused.size();
    for (const auto& [status, count] : o.statuses) {
      EXPECT_TRUE(status == 0 || status == ENOSPC) << "status " << status << " answered " << count << " times";
    }
  }
  ASSERT_GT(acknowledged, 100u);
  ASSERT_GT(refused, 0u);
  // Every put is a transaction of its own: the server counts as committed
  // exactly those it answered 0, not those its group then lost.
  ServerStats stats;
  ASSERT_EQ(server_stats_get(nullptr, 5000, &stats), 0);
  EXPECT_EQ(stats.txn_committed, acknowledged);

  server->kill_now();
  server = std::make_unique<ServerProcess>(std::vector<std::string>{"-h", home});
  ASSERT_TRUE(server->wait_ready());
  RemoteSession s("full", "f.db");
  ASSERT_EQ(s.status(), 0);
  std::string value;
  for (const Outcomes& o : outcomes) {
    for (const auto& [key, expected] : o.acknowledged) {
      ASSERT_EQ(s.get(key, &value), 0) << key << " was acknowledged";
      EXPECT_EQ(value, expected) << key;
    }
    for (const std::string& key : o.refused) {
      EXPECT_EQ(s.get(key, &value), KDB_NOTFOUND) << key << " was refused";
    }
  }
}

}  // namespace
}  // namespace kestrune::test
