// The service on the wire: the null procedure, the answers of the runtime
// and the dispatcher to calls it cannot serve, and a server that goes on
// serving after each of them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/rpc.h>

#include <cstdio>
#include <string>

#include "platform/codec.h"
#include "platform/runtime_leaks.h"
#include "rpc_records.h"
#include "server_process.h"

namespace kestrune::test {
namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.wait_ready()); }
  TempDir dir_;
  ServerProcess server_{{"-h", dir_.sub("one", true)}};
};

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  return out;
}

// A TCP client of the program at the server's port, for any version.
CLIENT* client_for_version(u_long version) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = RPC_ANYSOCK;
  RuntimeLeaksIgnored runtime_leaks;
  return clnttcp_create(&addr, DB_SERVERPROG, version, &sock, 0, 0);
}

TEST_F(Dispatch, NullProcedureAnswersAlsoForRpcinfo) {
  RpcClient client;
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.null_call(), RPC_SUCCESS);
  EXPECT_EQ(run_command("rpcinfo -t localhost 351457 1 2>&1"), "program 351457 version 1 ready and waiting\n");
}

TEST_F(Dispatch, OtherVersionsAreAnsweredByTheRuntime) {
  CLIENT* client = client_for_version(2);
  ASSERT_NE(client, nullptr);
  timeval timeout{10, 0};
  EXPECT_EQ(clnt_call(client, 0, void_codec(), nullptr,
                      void_codec(), nullptr, timeout),
            RPC_PROGVERSMISMATCH);
  rpc_err err;
  clnt_geterr(client, &err);
  EXPECT_EQ(err.re_vers.low, 1u);
  EXPECT_EQ(err.re_vers.high, 1u);
  clnt_destroy(client);
}

TEST_F(Dispatch, ProcedureAboveTheTableIsUnavailable) {
  RpcClient client;
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.raw_call(39, void_codec(), nullptr,
                            void_codec(), nullptr),
            RPC_PROCUNAVAIL);
  EXPECT_EQ(client.null_call(), RPC_SUCCESS);
}

// Encodes the first fields of a db_get request and stops inside its key:
// the key's length says 100 bytes, four follow.
bool_t cut_short_get_request(XDR* xdrs, void*) {
  int32_t words[] = {7, 0, 0, 0, 0, 100};
  for (int32_t& w : words) {
    if (!xdr_int(xdrs, &w)) return FALSE;
  }
  char bytes[4] = {'a', 'b', 'c', 'd'};
  return xdr_opaque(xdrs, bytes, 4);
}

TEST_F(Dispatch, UndecodableArgumentsAreGarbageAndTheServerGoesOn) {
  for (int round = 0; round < 3; ++round) {
    RpcClient client;
    ASSERT_TRUE(client.ok());
    __db_get_reply reply{};
    EXPECT_EQ(client.raw_call(15, reinterpret_cast<xdrproc_t>(cut_short_get_request), nullptr,
                              reinterpret_cast<xdrproc_t>(xdr___db_get_reply), &reply),
              RPC_CANTDECODEARGS);
    EXPECT_EQ(client.null_call(), RPC_SUCCESS) << "the same connection still serves";
  }
  RpcClient fresh;
  EXPECT_EQ(fresh.null_call(), RPC_SUCCESS);
  EXPECT_TRUE(server_.running());
}

}  // namespace
}  // namespace kestrune::test
