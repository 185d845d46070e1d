// Protected mode end to end: a server started without TLS or an access
// file serves loopback and refuses plain TCP calls from other hosts with
// AUTH_TOOWEAK before any procedure runs, says so in a bounded number of
// lines, and serves them again when told to.
#include <gtest/gtest.h>
#include <kestrune/rpc_calls.h>
#include <kestrune/server_stats.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "peer_host.h"
#include "raw_rpc.h"
#include "rpc_records.h"
#include "server_process.h"

namespace kestrune::test {
namespace {

constexpr uint32_t kAdminProgram = 0x20055ce1;
constexpr uint32_t kAdminFigures = 1;
// AUTH_ERROR (reject_stat 1) with AUTH_TOOWEAK (5), of a MSG_DENIED (1) reply.
constexpr uint32_t kDenied = 1;
constexpr uint32_t kAuthError = 1;
constexpr uint32_t kTooWeak = 5;

const char* kRemote = "192.0.2.10";

class ProtectedMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 10; i < 18; ++i) ASSERT_TRUE(add_host_address("192.0.2." + std::to_string(i)));
  }

  void start(std::vector<std::string> args) {
    args.insert(args.end(), {"-h", dir_.sub("default", true)});
    server_.emplace(args);
    ASSERT_TRUE(server_->wait_ready()) << server_->err();
    port_ = server_port();
    ASSERT_NE(port_, 0);
  }

  // One call from `source` (to the server's address of the same host), or
  // nullopt when no reply came.
  std::optional<Reply> call_from(const std::string& source, uint32_t program, uint32_t procedure,
                                 const std::string& arguments = "") {
    const int fd = source == "127.0.0.1" ? connect_loopback(port_) : connect_from(source, source, port_);
    if (fd < 0) return std::nullopt;
    CallFields fields;
    fields.program = program;
    fields.procedure = procedure;
    fields.arguments = arguments;
    std::optional<Reply> reply;
    if (send_all(fd, as_record(call_message(fields)))) {
      if (auto record = read_record(fd)) reply = parse_reply(*record);
    }
    ::close(fd);
    return reply;
  }
  std::optional<Reply> env_create_from(const std::string& source) {
    return call_from(source, DB_SERVERPROG, DB_PROC_ENV_CREATE, xdr_word(0));
  }

  static bool refused(const std::optional<Reply>& reply) {
    return reply && reply->reply_stat == kDenied && reply->stat == kAuthError && reply->auth == kTooWeak;
  }
  static bool served(const std::optional<Reply>& reply) {
    return reply && reply->reply_stat == 0 && reply->stat == 0;
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  uint16_t port_ = 0;
};

TEST_F(ProtectedMode, OtherHostsAreRefusedBeforeAnyProcedureRunsAndLoopbackIsServed) {
  start({"-v"});
  EXPECT_NE(server_->out().find("Protected mode: serving loopback and the Unix socket only"), std::string::npos)
      << server_->out();
  EXPECT_NE(server_->out().find("--serve-remote-anonymous"), std::string::npos);

  // The null procedure answers, so that a client can still probe the server.
  EXPECT_TRUE(served(call_from(kRemote, DB_SERVERPROG, 0)));
  const auto env_create = env_create_from(kRemote);
  EXPECT_TRUE(refused(env_create)) << (env_create ? env_create->auth : 0);
  EXPECT_TRUE(refused(call_from(kRemote, kAdminProgram, kAdminFigures)));
  // Nothing was made by the refused call: the loopback client sees no
  // environment on the server.
  ServerStats stats;
  ASSERT_EQ(server_stats_get("127.0.0.1", 0, &stats), 0);
  EXPECT_EQ(stats.live_environments, 0u);

  EXPECT_TRUE(served(env_create_from("127.0.0.1")));
  EXPECT_TRUE(served(call_from("127.0.0.1", kAdminProgram, kAdminFigures)));

  // The client library tells a refusal from a broken stream.
  int status = 0;
  auto conn = rpc::Connection::adopt(connect_from(kRemote, kRemote, port_), kRemote, 0, &status);
  ASSERT_NE(conn, nullptr) << status;
  EXPECT_EQ(conn->ping(), 0);
  rpc::Reply<__env_create_reply> reply;
  __env_create_msg msg{};
  EXPECT_EQ(rpc::call(*conn, msg, reply), KDB_CLIENT_REFUSED);
  EXPECT_FALSE(conn->lost()) << "a refused call leaves the stream in step";
  EXPECT_EQ(conn->ping(), 0);
}

TEST_F(ProtectedMode, RefusalsAreReportedOncePerHostAndAFewAMinute) {
  start({});
  for (int round = 0; round < 2; ++round) {
    for (int i = 10; i < 18; ++i) EXPECT_TRUE(refused(env_create_from("192.0.2." + std::to_string(i))));
  }
  ASSERT_TRUE(served(env_create_from("127.0.0.1")));  // every refusal above was answered, and its line written
  const std::string err = server_->err();
  EXPECT_EQ(count(err, "refusing calls from "), 5u) << err;
  EXPECT_EQ(count(err, "refusing calls from 192.0.2.10 "), 1u) << err;
  EXPECT_NE(err.find("not served in protected mode (the server's --serve-remote-anonymous serves it)"),
            std::string::npos)
      << err;
  EXPECT_EQ(count(err, "\n"), 5u) << "nothing else: " << err;
}

TEST_F(ProtectedMode, AnonymousRemoteServiceServesOtherHostsAsBefore) {
  const std::string config = dir_.sub("server.conf");
  std::ofstream(config) << "serve_remote_anonymous = true\n";
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"the option", {"-v", "--serve-remote-anonymous"}},
      {"the configuration file", {"-v", "-c", config}},
  };
  for (const Case& c : cases) {
    start(c.args);
    EXPECT_NE(server_->out().find("Serving anonymous clients of every host"), std::string::npos)
        << c.label << ": " << server_->out();
    EXPECT_TRUE(served(env_create_from(kRemote))) << c.label;
    EXPECT_TRUE(served(call_from(kRemote, kAdminProgram, kAdminFigures))) << c.label;
    EXPECT_EQ(server_->err().find("refusing"), std::string::npos) << c.label << ": " << server_->err();
    server_.reset();
  }
}

}  // namespace
}  // namespace kestrune::test
