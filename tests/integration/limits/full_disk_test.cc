// A home on a disk that fills: writes answer ENOSPC (never EIO), every
// acknowledged write stays readable, also after a restart, and writes
// succeed again once space is freed. The disk is a small tmpfs mounted in
// the test host's own mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "remote_session.h"
#include "server_process.h"
#include "small_disk.h"

namespace kestrune::test {
namespace {

// Writes a file of n bytes; true when all of them went to the disk.
bool write_file(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string block(64 * 1024, 'f');
  size_t written = 0;
  while (written < n) {
    ssize_t w = ::write(fd, block.data(), std::min(block.size(), n - written));
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  ::close(fd);
  return written == n;
}

std::string value_of(int i) { return std::string(20000 + i % 7 * 1000, static_cast<char>('a' + i % 26)); }

TEST(FullDisk, FirstRefusedCommitAnswersEnospcNotEioAndWritesResumeOnceSpaceIsFreed) {
  SmallDisk disk("6m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.error());
  std::string home = disk.path("full");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // Room to free later.
  ASSERT_TRUE(write_file(disk.path("ballast"), 1 << 20));

  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"-h", home});
  ASSERT_TRUE(server->wait_ready());
  std::vector<int> acknowledged;
  {
    RemoteSession s("full", "f.db");
    ASSERT_EQ(s.status(), 0) << client_strerror(s.status());
    int rc = 0;
    int i = 0;
    for (; rc == 0 && i < 10000; ++i) {
      rc = s.put("key" + std::to_string(i), value_of(i));
      if (rc == 0) acknowledged.push_back(i);
    }
    ASSERT_EQ(rc, ENOSPC) << "the first refused write: " << client_strerror(rc);
    ASSERT_GT(acknowledged.size(), 10u);
    // Still full: refused the same way, in a transaction too.
    EXPECT_EQ(s.put("more", value_of(1)), ENOSPC);
    Transaction* t = nullptr;
    ASSERT_EQ(txn_begin(s.env(), nullptr, &t, 0), 0);
    EXPECT_EQ(s.put("in-txn", value_of(2), t), 0);
    EXPECT_EQ(txn_commit(t, 0), ENOSPC);

    // Reads go on.
    std::string value;
    for (int k : acknowledged) {
      ASSERT_EQ(s.get("key" + std::to_string(k), &value), 0) << k;
      ASSERT_EQ(value, value_of(k)) << k;
    }

    ASSERT_EQ(::unlink(disk.path("ballast").c_str()), 0);
    for (int n = 0; n < 5; ++n, ++i) {
      ASSERT_EQ(s.put("key" + std::to_string(i), value_of(i)), 0) << "after freeing space";
      acknowledged.push_back(i);
    }
  }

  // Nothing acknowledged is lost across a restart either.
  server->kill_now();
  server = std::make_unique<ServerProcess>(std::vector<std::string>{"-h", home});
  ASSERT_TRUE(server->wait_ready());
  RemoteSession s("full", "f.db");
  ASSERT_EQ(s.status(), 0);
  std::string value;
  for (int k : acknowledged) {
    ASSERT_EQ(s.get("key" + std::to_string(k), &value), 0) << k;
    EXPECT_EQ(value, value_of(k)) << k;
  }
  std::string ignored;
  EXPECT_EQ(s.get("in-txn", &ignored), KDB_NOTFOUND) << "the refused commit left nothing";
}

}  // namespace
}  // namespace kestrune::test
