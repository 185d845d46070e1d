// The server's map ceiling, end to end: a home fills up to its ceiling,
// writes past it answer ENOSPC, and every acknowledged record is there
// after a restart. A home's own ceiling in the configuration file wins over
// the file's top-level one, either way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "remote_session.h"
#include "server_process.h"

namespace kestrune::test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

std::string key_of(int i) { return "key" + std::to_string(i); }
std::string value_of(int i) { return std::string(20000 + i % 7 * 1000, static_cast<char>('a' + i % 26)); }

uint64_t data_file_size(const std::string& home) {
  struct stat st {};
  ::stat((home + "/data.mdb").c_str(), &st);
  return static_cast<uint64_t>(st.st_size);
}

// Puts records into `home` until the server refuses one; the records it
// acknowledged. *refusal is the refusing status.
std::vector<int> fill(const std::string& home, int* refusal) {
  std::vector<int> acknowledged;
  RemoteSession s(home, "c.db");
  *refusal = s.status();
  if (*refusal != 0) return acknowledged;
  for (int i = 0; i < 5000; ++i) {
    if ((*refusal = s.put(key_of(i), value_of(i))) != 0) break;
    acknowledged.push_back(i);
  }
  // Refused again, the largest record, in a transaction too.
  if (*refusal == ENOSPC) {
    EXPECT_EQ(s.put("more", value_of(6)), ENOSPC);
    Transaction* t = nullptr;
    EXPECT_EQ(txn_begin(s.env(), nullptr, &t, 0), 0);
    EXPECT_EQ(s.put("in-txn", value_of(6), t), 0);
    EXPECT_EQ(txn_commit(t, 0), ENOSPC);
  }
  return acknowledged;
}

void expect_all(const std::string& home, const std::vector<int>& acknowledged) {
  RemoteSession s(home, "c.db");
  ASSERT_EQ(s.status(), 0) << client_strerror(s.status());
  std::string value;
  for (int i : acknowledged) {
    ASSERT_EQ(s.get(key_of(i), &value), 0) << home << " " << i;
    EXPECT_EQ(value, value_of(i)) << home << " " << i;
  }
  EXPECT_EQ(s.get("in-txn", &value), KDB_NOTFOUND) << "the refused commit left nothing";
}

TEST(MapCeiling, AHomeFillsToTheServersCeilingAndKeepsEveryAcknowledgedRecordAcrossARestart) {
  TempDir dir;
  const std::string home = dir.sub("capped", true);
  const std::vector<std::string> args{"-h", home, "--map-ceiling", "2M"};
  auto server = std::make_unique<ServerProcess>(args);
  ASSERT_TRUE(server->wait_ready()) << server->err();
  int refusal = 0;
  std::vector<int> acknowledged = fill("capped", &refusal);
  ASSERT_EQ(refusal, ENOSPC) << client_strerror(refusal);
  EXPECT_GT(acknowledged.size(), 40u) << "the ceiling, not something smaller, stopped the writes";
  EXPECT_LE(data_file_size(home), 2 * kMiB);

  server->kill_now();
  server = std::make_unique<ServerProcess>(args);
  ASSERT_TRUE(server->wait_ready()) << server->err();
  expect_all("capped", acknowledged);
  // The restarted server keeps to the same ceiling.
  RemoteSession s("capped", "c.db");
  ASSERT_EQ(s.status(), 0);
  EXPECT_EQ(s.put("after-restart", value_of(6)), ENOSPC);
}

TEST(MapCeiling, AHomesOwnCeilingWinsOverTheConfigurationFilesTopLevelOne) {
  struct Case {
    const char* name;
    const char* own;  // nullptr: none of its own
    uint64_t least, most;
  };
  // The top-level ceiling is 2M.
  const std::vector<Case> cases{
      {"lower", "1M", 0, 1 * kMiB},
      {"higher", "3M", 2 * kMiB, 3 * kMiB},
      {"inherits", nullptr, 1 * kMiB, 2 * kMiB},
  };
  TempDir dir;
  std::string text = "map_ceiling = \"2M\"\n";
  for (const Case& c : cases) {
    text += "[[home]]\npath = \"" + dir.sub(c.name, true) + "\"\n";
    if (c.own != nullptr) text += std::string("map_ceiling = \"") + c.own + "\"\n";
  }
  std::ofstream(dir.sub("server.conf")) << text;
  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"-c", dir.sub("server.conf")});
  ASSERT_TRUE(server->wait_ready()) << server->err();

  std::vector<std::vector<int>> acknowledged;
  for (const Case& c : cases) {
    int refusal = 0;
    acknowledged.push_back(fill(c.name, &refusal));
    ASSERT_EQ(refusal, ENOSPC) << c.name << ": " << client_strerror(refusal);
    const uint64_t size = data_file_size(dir.sub(c.name));
    EXPECT_GT(size, c.least) << c.name;
    EXPECT_LE(size, c.most) << c.name;
  }

  server->kill_now();
  server = std::make_unique<ServerProcess>(std::vector<std::string>{"-c", dir.sub("server.conf")});
  ASSERT_TRUE(server->wait_ready()) << server->err();
  for (size_t n = 0; n < cases.size(); ++n) expect_all(cases[n].name, acknowledged[n]);
}

}  // namespace
}  // namespace kestrune::test
