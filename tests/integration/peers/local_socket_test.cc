// The server's Unix socket end to end: where it is made and with which
// modes, who its peers are, what the port mapper lists, and what start-up
// does with a path that cannot be served.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "raw_rpc.h"
#include "server_process.h"

namespace kestrune::test {
namespace {

// Each case runs a real server on a home of its own TempDir and judges it from outside: by file
// modes, a raw RPC call, the port mapper's listing, and the server's stderr and exit status. The
// default directory is one fixed path that every case shares, so the cases must not run at the
// same time, and the fixture clears it after each. Start-up has two outcomes for a bad path: a
// default that fails is only reported, while a path given with --socket ends the server.
const std::string kDirectory = "/run/kestrune_db_svc";
const std::string kDefault = kDirectory + "/socket";

// lstat reports a symbolic link as itself, not as its target. 0 stands for a path that cannot be
// examined; an existing file never gives it, as its type bits are set.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// What `rpcinfo` lists for program 351457 over the local netid ("" when
// nothing).
std::string local_registration() {
  std::string listed;
  // Both words must stand on one line of the listing. A popen that fails also gives "", so the
  // case that finds kDefault here is what shows the listing works.
  if (FILE* p = ::popen("rpcinfo 2>/dev/null", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      const std::string text = line;
      if (text.find("351457") != std::string::npos && text.find("local") != std::string::npos) listed += text;
    }
    ::pclose(p);
  }
  return listed;
}

// The null procedure over the socket at path answers.
bool answers_on(const std::string& path) {
  // A failed connect, a failed send, a missing record and an unparsable one all count as no
  // answer. The two zeros are RPC's "accepted" and "success".
  const int fd = connect_local(path);
  if (fd < 0) return false;
  std::optional<Reply> reply;
  if (send_all(fd, as_record(call_message(CallFields{})))) {
    if (auto record = read_record(fd)) reply = parse_reply(*record);
  }
  ::close(fd);
  return reply && reply->reply_stat == 0 && reply->stat == 0;
}

class LocalSocket : public ::testing::Test {
 protected:
  // Runs once the test body's own servers are destroyed. remove_all takes a directory or the plain
  // file one case puts there, and the error_code keeps a failure from throwing.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(kDirectory, ignored);
  }
  std::vector<std::string> args(std::vector<std::string> more) {
    more.insert(more.end(), {"-h", dir_.sub("default", true)});
    return more;
  }
  TempDir dir_;
};

TEST_F(LocalSocket, TheDefaultSocketServesEveryLocalUserAndGoesAtExit) {
  ServerProcess server(args({}));
  ASSERT_TRUE(server.wait_ready()) << server.err();
  // 07777 drops the type bits and keeps the permissions. On Linux a connect needs write permission
  // on the socket and search permission on its directory: 0666 and 0755 grant both to every user.
  EXPECT_EQ(mode_of(kDirectory) & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(mode_of(kDefault)));
  EXPECT_EQ(mode_of(kDefault) & 07777, 0666u);
  EXPECT_TRUE(answers_on(kDefault));
  EXPECT_NE(local_registration().find(kDefault), std::string::npos) << local_registration();

  ::kill(server.pid(), SIGTERM);
  ASSERT_EQ(server.wait_exit(), 0);
  EXPECT_EQ(mode_of(kDefault), 0u) << "the socket file is removed at a clean exit";
  EXPECT_EQ(local_registration(), "");
  EXPECT_EQ(server.err(), "");
}

TEST_F(LocalSocket, APeerIsKnownByTheUidThatConnected) {
  ServerProcess server(args({}));
  ASSERT_TRUE(server.wait_ready()) << server.err();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so that it runs neither the parent's destructors nor the
  // rest of the test. Its status names the step that failed: 2 the change of user, 3 the connect,
  // 4 the send or the wait for the close. The group changes first, since uid 1000 could no longer
  // change it.
  if (child == 0) {
    // Another user, as any local user would come.
    if (::setgid(1000) != 0 || ::setuid(1000) != 0) ::_exit(2);
    // Connects after the change of user, because the kernel records a peer's uid at connect.
    const int fd = connect_local(kDefault);
    if (fd < 0) ::_exit(3);
    // A record mark announcing more than any record may hold: the server
    // closes the connection and names the peer.
    const std::string mark("\xff\xff\xff\xff", 4);
    ::_exit(send_all(fd, mark) && peer_closes(fd) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "this test host cannot become another user";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(server.err().find("closing the connection from uid:1000 on the local socket: a record longer than"),
            std::string::npos)
      << server.err();
}

TEST_F(LocalSocket, ASocketLeftByAKilledServerIsReplaced) {
  {
    ServerProcess killed(args({}));
    ASSERT_TRUE(killed.wait_ready()) << killed.err();
    killed.kill_now();
  }
  // Without a leftover socket the second start would prove nothing.
  ASSERT_TRUE(S_ISSOCK(mode_of(kDefault)));
  ServerProcess server(args({}));
  ASSERT_TRUE(server.wait_ready()) << server.err();
  EXPECT_TRUE(answers_on(kDefault));
  EXPECT_EQ(server.err(), "");
}

TEST_F(LocalSocket, NoneServesWithoutASocket) {
  ServerProcess server(args({"--socket", "none"}));
  ASSERT_TRUE(server.wait_ready()) << server.err();
  EXPECT_FALSE(std::filesystem::exists(kDefault));
  EXPECT_EQ(local_registration(), "");
}

TEST_F(LocalSocket, ADefaultThatCannotBeMadeLeavesTheServerWithoutASocket) {
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // server starts.
  std::ofstream(kDirectory) << "not a directory";
  ServerProcess server(args({"-t", "10"}));
  ASSERT_TRUE(server.wait_ready()) << server.err();
  EXPECT_EQ(server.err(), server_path() + ": serving without a Unix socket: cannot listen on " + kDefault +
                              ": Not a directory (--socket PATH names another)\n");
  std::filesystem::remove(kDirectory);
}

TEST_F(LocalSocket, ANamedPathThatCannotBeServedEndsTheStartUp) {
  const std::string file = dir_.sub("file");
  std::ofstream(file) << "data";
  // A socket that something answers on, as another server's would (one
  // the port mapper does not know of).
  const std::string live = dir_.sub("live");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy adds no terminator; the last byte is left out of the copy and stays zero from the
  // initialiser.
  live.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever accepts: a connect to a listening Unix socket succeeds as soon as it is queued.
  ASSERT_EQ(::listen(listener, 4), 0);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string missing = dir_.path() + "/missing/socket";
  const std::vector<Case> cases = {
      {{"--socket", missing},
       server_path() + ": cannot listen on the Unix socket " + missing + ": No such file or directory\n"},
      {{"--socket", file},
       server_path() + ": cannot listen on the Unix socket " + file + ": something other than a socket is there\n"},
      {{"--socket", live},
       server_path() + ": another server answers on the Unix socket " + live +
           "; stop it, or give this one --socket\n"},
      {{"--socket", "relative/socket"},
       server_path() + ": --socket: 'relative/socket' is not an absolute path (or none, for no socket)\n"},
  };
  for (const Case& c : cases) {
    ServerProcess server(args(c.args));
    ASSERT_EQ(server.wait_exit(), 1) << c.says;
    EXPECT_EQ(server.err(), c.says);
    EXPECT_EQ(read_file(file), "data") << "what is not a socket stays as it was";
  }
  // Connecting goes through the path, so it would fail had a server unlinked the file, even with
  // the listener still open.
  const int fd = connect_local(live);
  EXPECT_GE(fd, 0) << "the live socket is left to its server";
  ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace kestrune::test
