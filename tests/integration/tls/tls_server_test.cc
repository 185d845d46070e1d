// The server with TLS required on a test host of its own: a client with a
// good certificate is served, over the library and over kestrune_db; one
// without a certificate, with one of another CA, with an expired one or
// over plain TCP is refused, and the good client is served on meanwhile.
// The operator's certificates come from examples/tls/make-certificates, run
// here as the manual says.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <kestrune/client.h>
#include <kestrune/store.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <string>
#include <vector>

#include "run_program.h"
#include "server_process.h"
#include "test_certificates.h"

namespace kestrune::test {
namespace {

std::string source_dir() {
  const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
  return source != nullptr ? source : ".";
}

std::string script() { return source_dir() + "/examples/tls/make-certificates"; }

// The commands of the server manual's TLS section, as a shell reads them:
// the lines of its example block with roff's escapes undone.
std::string manual_certificate_commands() {
  const std::string page = read_file(source_dir() + "/man/kestrune_db_svc.8");
  const size_t section = page.find("\n.SH TLS\n");
  const size_t begin = page.find("\n.nf\n", section);
  const size_t end = page.find("\n.fi\n", begin);
  if (section == std::string::npos || begin == std::string::npos || end == std::string::npos) return "";
  std::string roff = page.substr(begin + 5, end - begin - 4);
  const std::pair<std::string, std::string> escapes[] = {{"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}};
  for (const auto& [from, to] : escapes) {
    for (size_t at = roff.find(from); at != std::string::npos; at = roff.find(from, at + to.size())) {
      roff.replace(at, from.size(), to);
    }
  }
  return roff;
}

// A record put and read back through env, on the home "tls".
int put_and_get(Environment* env, const std::string& file) {
  Database* db = nullptr;
  int rc = db_create(&db, env, 0);
  if (rc != 0) return rc;
  rc = db->open(file.c_str(), nullptr, KDB_BTREE, KDB_CREATE, 0);
  char key_bytes[] = "k";
  char value_bytes[] = "over tls";
  Datum key{key_bytes, 1, 0, 0, 0, 0, 0};
  Datum value{value_bytes, 8, 0, 0, 0, 0, 0};
  Datum got{};
  if (rc == 0) rc = db->put(nullptr, &key, &value, 0);
  if (rc == 0) rc = db->get(nullptr, &key, &got, 0);
  if (rc == 0 && std::string(static_cast<char*>(got.data), got.size) != "over tls") rc = -1;
  db->close(0);
  return rc;
}

// An environment open on "tls", or the status that refused it.
int open_env(const RemoteOptions& options, Environment** env) {
  int rc = remote_env_create(env, options);
  if (rc != 0) return rc;
  rc = (*env)->open("tls", KDB_CREATE | KDB_INIT_MPOOL | KDB_INIT_TXN, 0);
  if (rc != 0) {
    (*env)->close(0);
    *env = nullptr;
  }
  return rc;
}

TEST(TlsServer, ClientsOfTheRightCaAreServedAndEveryOtherKindIsRefused) {
  TempDir dir;
  TestTls tls(dir.path(), "app.example.org");
  TestCa other(dir.path(), "other-ca");
  const CertificateFiles stranger = other.issue("stranger", "stranger", "DNS:app.example.org");
  const CertificateFiles expired = tls.ca.issue("expired", "old", "DNS:app.example.org", -7200, -3600);
  ServerProcess server({"-h", dir.sub("tls", true), "--tls-cert", tls.server.certificate, "--tls-key", tls.server.key,
                        "--tls-ca", tls.ca.certificate_file()});
  ASSERT_TRUE(server.wait_ready()) << server.err();

  RemoteOptions good;
  good.host = "localhost";
  good.tls_ca = tls.ca.certificate_file().c_str();
  good.tls_certificate = tls.client.certificate.c_str();
  good.tls_key = tls.client.key.c_str();
  Environment* served = nullptr;
  ASSERT_EQ(open_env(good, &served), 0);
  ASSERT_EQ(put_and_get(served, "first.db"), 0);

  struct Case {
    const char* label;
    RemoteOptions options;
    int status;
  };
  auto with = [&](const char* ca, const CertificateFiles* client) {
    RemoteOptions o;
    o.host = "localhost";
    o.tls_ca = ca;
    o.tls_certificate = client != nullptr ? client->certificate.c_str() : nullptr;
    o.tls_key = client != nullptr ? client->key.c_str() : nullptr;
    return o;
  };
  RemoteOptions plain;
  plain.host = "localhost";
  RemoteOptions by_address = good;
  by_address.host = "127.0.0.1";  // the server's certificate names it too
  const Case cases[] = {
      {"no client certificate", with(tls.ca.certificate_file().c_str(), nullptr), KDB_CLIENT_TLS},
      {"a certificate of another CA", with(tls.ca.certificate_file().c_str(), &stranger), KDB_CLIENT_TLS},
      {"an expired certificate", with(tls.ca.certificate_file().c_str(), &expired), KDB_CLIENT_TLS},
      {"a server the client's CA did not sign", with(other.certificate_file().c_str(), &tls.client), KDB_CLIENT_TLS},
      {"plain TCP", plain, KDB_CLIENT_REFUSED},  // AUTH_ERROR / AUTH_TOOWEAK
      {"the server's address", by_address, 0},
  };
  for (const Case& c : cases) {
    Environment* env = nullptr;
    const int rc = open_env(c.options, &env);
    EXPECT_EQ(rc, c.status) << c.label << ": " << client_strerror(rc);
    if (env != nullptr) env->close(0);
    EXPECT_EQ(put_and_get(served, "first.db"), 0) << "the good client after " << c.label;
  }
  served->close(0);
  const std::string err = server.err();
  EXPECT_NE(err.find("no client certificate"), std::string::npos) << err;
  EXPECT_NE(err.find("certificate has expired"), std::string::npos) << err;
  EXPECT_NE(err.find("TLS is required"), std::string::npos) << err;
}

TEST(TlsServer, OperatorsCertificatesFromTheScriptServeKestruneDbWithinTls) {
  TempDir dir;
  const std::string certs = dir.sub("certs");
  ProgramResult made = run_program("/bin/sh", {script(), certs, "localhost", "app.example.org"});
  ASSERT_EQ(made.status, 0) << made.err;
  ServerProcess server({"-h", dir.sub("tls", true), "--tls-cert", certs + "/server.crt", "--tls-key",
                        certs + "/server.key", "--tls-ca", certs + "/ca.crt"});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  const std::vector<std::string> tls_options = {"--home", "tls", "--tls-ca", certs + "/ca.crt", "--tls-cert",
                                                certs + "/app.example.org.crt", "--tls-key",
                                                certs + "/app.example.org.key"};
  auto tool = [&](std::vector<std::string> args, bool over_tls) {
    if (over_tls) args.insert(args.begin(), tls_options.begin(), tls_options.end());
    return run_program(KESTRUNE_DB_CLI, args);
  };
  ProgramResult r = tool({"ping"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  r = tool({"--db", "tool.db", "put", "greeting", "hello"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  r = tool({"--db", "tool.db", "get", "greeting"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  // Without TLS the server refuses the call; with only the CA, the
  // handshake.
  r = tool({"--home", "tls", "--db", "tool.db", "get", "greeting"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  r = tool({"--home", "tls", "--tls-ca", certs + "/ca.crt", "--db", "tool.db", "get", "greeting"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("KDB_CLIENT_TLS"), std::string::npos) << r.err;
  // The script's server certificate names localhost alone: reached by its
  // address, the server is not the one the client asked for.
  r = tool({"--host", "127.0.0.1", "ping"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("KDB_CLIENT_TLS"), std::string::npos) << r.err;
  // A certificate without its key is a usage the client refuses itself.
  r = tool({"--tls-cert", certs + "/app.example.org.crt", "ping"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
}

// The probe of a client that asks for TLS, as one record.
std::string starttls_probe() {
  const uint32_t words[10] = {42, 0, 2, 351457, 1, 0, 7, 0, 0, 0};
  std::string record = {'\x80', '\0', '\0', '\x28'};
  for (uint32_t word : words) {
    const uint32_t net = htonl(word);
    record.append(reinterpret_cast<const char*>(&net), 4);
  }
  return record;
}

bool send_bytes(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads the STARTTLS reply (36 bytes with its record mark) and nothing more.
bool starttls_answered(int fd) {
  std::string reply;
  char buffer[36];
  while (reply.size() < sizeof buffer) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer - reply.size(), 0);
    if (got <= 0) return false;
    reply.append(buffer, static_cast<size_t>(got));
  }
  return reply.compare(24, 8, "STARTTLS") == 0;
}

// True once the server closes fd, within `limit`.
bool closed_within(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return true;
    }
  }
  return false;
}

// Peers that stall in the handshake, garble it or inject bytes behind the
// probe cost a client over TLS nothing; the stalled one is closed at the
// handshake's deadline of 10 seconds, the others at once.
TEST(TlsServer, AStalledGarbledOrInjectedHandshakeHoldsUpNoOne) {
  TempDir dir;
  TestTls tls(dir.path());
  ServerProcess server({"-h", dir.sub("tls", true), "--tls-cert", tls.server.certificate, "--tls-key", tls.server.key,
                        "--tls-ca", tls.ca.certificate_file()});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  RemoteOptions good;
  good.tls_ca = tls.ca.certificate_file().c_str();
  good.tls_certificate = tls.client.certificate.c_str();
  good.tls_key = tls.client.key.c_str();
  Environment* served = nullptr;
  ASSERT_EQ(open_env(good, &served), 0);

  const int stalled = connect_to_server();
  const int garbled = connect_to_server();
  const int injected = connect_to_server();
  ASSERT_TRUE(stalled >= 0 && garbled >= 0 && injected >= 0);
  ASSERT_TRUE(send_bytes(stalled, starttls_probe()));
  ASSERT_TRUE(starttls_answered(stalled));
  ASSERT_TRUE(send_bytes(stalled, std::string("\x16\x03\x01\x02\x00\x01", 6)));  // half a ClientHello header
  ASSERT_TRUE(send_bytes(garbled, starttls_probe()));
  ASSERT_TRUE(starttls_answered(garbled));
  ASSERT_TRUE(send_bytes(garbled, std::string(64, '\x7f')));
  ASSERT_TRUE(send_bytes(injected, starttls_probe() + starttls_probe()));
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_within(garbled, std::chrono::seconds(5)));
  EXPECT_TRUE(closed_within(injected, std::chrono::seconds(5)));
  EXPECT_EQ(put_and_get(served, "meanwhile.db"), 0);
  EXPECT_TRUE(closed_within(stalled, std::chrono::seconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::seconds(9));
  EXPECT_EQ(put_and_get(served, "meanwhile.db"), 0);
  served->close(0);
  for (int fd : {stalled, garbled, injected}) ::close(fd);
  const std::string err = server.err();
  EXPECT_NE(err.find("TLS handshake not finished after 10000 ms"), std::string::npos) << err;
  EXPECT_NE(err.find("TLS handshake failed"), std::string::npos) << err;
  EXPECT_NE(err.find("bytes followed its STARTTLS probe"), std::string::npos) << err;
}

// The manual's commands, run as they stand, make what a server and a client
// need: the client, reaching the server by the name its certificate
// carries, is served. (This test host's own /etc/hosts gives that name.)
TEST(TlsServer, TheManualsOpensslCommandsMakeCertificatesThatServe) {
  TempDir dir;
  const std::string commands = manual_certificate_commands();
  ASSERT_NE(commands.find("openssl req -x509"), std::string::npos) << commands;
  ProgramResult made = run_program("/bin/sh", {"-euc", "cd \"$0\" && " + commands, dir.path()});
  ASSERT_EQ(made.status, 0) << made.err << "\n" << commands;
  const std::string hosts = dir.sub("hosts");
  std::ofstream(hosts) << "127.0.0.1 localhost db.example.org\n::1 localhost\n";
  ASSERT_EQ(std::system(("mount --bind " + hosts + " /etc/hosts").c_str()), 0);
  ServerProcess server({"-h", dir.sub("tls", true), "--tls-cert", dir.sub("server.crt"), "--tls-key",
                        dir.sub("server.key"), "--tls-ca", dir.sub("ca.crt")});
  ASSERT_TRUE(server.wait_ready()) << server.err();
  RemoteOptions options;
  options.host = "db.example.org";
  const std::string ca = dir.sub("ca.crt"), cert = dir.sub("app.example.org.crt"), key = dir.sub("app.example.org.key");
  options.tls_ca = ca.c_str();
  options.tls_certificate = cert.c_str();
  options.tls_key = key.c_str();
  Environment* env = nullptr;
  ASSERT_EQ(open_env(options, &env), 0);
  EXPECT_EQ(put_and_get(env, "manual.db"), 0);
  env->close(0);
  (void)std::system("umount /etc/hosts");
}

TEST(TlsServer, AServerWithoutTlsIsToldApartAndFilesThatCannotServeStopTheStart) {
  TempDir dir;
  TestTls tls(dir.path());
  {
    ServerProcess server({"-h", dir.sub("tls", true)});
    ASSERT_TRUE(server.wait_ready()) << server.err();
    RemoteOptions options;
    options.tls_ca = tls.ca.certificate_file().c_str();
    Environment* env = nullptr;
    EXPECT_EQ(remote_env_create(&env, options), KDB_CLIENT_NOTLS);
    EXPECT_EQ(env, nullptr);
    RemoteOptions plain;
    ASSERT_EQ(remote_env_create(&env, plain), 0) << "the probe left the server serving";
    env->close(0);
  }
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"a key of another certificate",
       {"--tls-cert", tls.server.certificate, "--tls-key", tls.client.key},
       tls.client.key + ": the key does not match the certificate"},
      {"a missing CA bundle",
       {"--tls-cert", tls.server.certificate, "--tls-key", tls.server.key, "--tls-ca", dir.sub("none.crt")},
       dir.sub("none.crt") + ": No such file or directory"},
      {"a certificate without its key", {"--tls-cert", tls.server.certificate}, "--tls-cert: TLS needs both"},
      {"a CA without TLS", {"--tls-ca", tls.ca.certificate_file()}, "--tls-ca: client certificates are checked only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-h", dir.sub("tls")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerProcess server(args);
    EXPECT_EQ(server.wait_exit(), 1) << c.label;
    EXPECT_NE(server.err().find(c.says), std::string::npos) << c.label << ": " << server.err();
  }
}

}  // namespace
}  // namespace kestrune::test
