// Start-up on a host where no port mapper runs: everything up to the
// service happens, then registration fails.
#include <gtest/gtest.h>

#include <filesystem>

#include "server_process.h"

namespace kestrune::test {
namespace {

TEST(StartupWithoutPortmapper, RecoversWritesTheLogAndFailsToRegister) {
  TempDir dir;
  std::string home = dir.sub("one", true);
  std::string log = dir.sub("server.log");
  ServerProcess server({"-v", "-h", home, "-L", log}, "kdb");
  ASSERT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.out(), "Added home one in dir " + dir.path() + "\n" + "Running recovery on " + home + "\n" +
                              io_threads_line("kdb") +
                              "kdb:  Protected mode: serving loopback and the Unix socket only\n"
                              "kdb:  --serve-remote-anonymous (serve_remote_anonymous = true) serves other hosts "
                              "as well\n"
                              "kdb:  Ready to receive requests\n");
  // Whatever the library reported during recovery comes first; the last
  // words are the registration's, with no newline, and the hint's line.
  const std::string message =
      "unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp).\n"
      "kdb: no port mapper answers on this host; start rpcbind (e.g. 'systemctl start rpcbind' or 'rpcbind')\n";
  const std::string err = server.err();
  ASSERT_GE(err.size(), message.size()) << err;
  EXPECT_EQ(err.substr(err.size() - message.size()), message);
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::is_empty(home));
}

}  // namespace
}  // namespace kestrune::test
