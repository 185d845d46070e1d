// Fuzz target: the transport's TLS path under any bytes a peer might send
// once its STARTTLS probe is answered: a stream where the handshake should
// be (garbage, a cut or altered handshake), or bytes pipelined behind the
// probe itself. The first byte picks which. Whatever comes, the transport
// must neither crash nor keep the connection once the peer has stopped
// sending: each input's connection is gone within a bounded number of
// turns, and nothing stays charged against the record budget.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "record_marking.h"
#include "transport/rpc_transport.h"
#include "transport/tls_server_context.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void null_dispatch(svc_req*, SVCXPRT* xprt) {
  (void)svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(&xdr_void)), nullptr);
}

// A self-signed server certificate and its key, written once to files.
std::unique_ptr<kestrune::TlsServerContext> make_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  check(key != nullptr && certificate != nullptr);
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  check(X509_sign(certificate, key, EVP_sha256()) > 0);
  const std::string base = "/tmp/kestrune-tls-fuzz-" + std::to_string(getpid());
  FILE* c = std::fopen((base + ".crt").c_str(), "w");
  FILE* k = std::fopen((base + ".key").c_str(), "w");
  check(c != nullptr && k != nullptr);
  check(PEM_write_X509(c, certificate) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  std::fclose(c);
  std::fclose(k);
  X509_free(certificate);
  EVP_PKEY_free(key);
  std::string why;
  // The client CA is the certificate itself: the handshake asks for one.
  auto context = kestrune::TlsServerContext::load(base + ".crt", base + ".key", base + ".crt", &why);
  std::remove((base + ".crt").c_str());
  std::remove((base + ".key").c_str());
  check(context != nullptr);
  return context;
}

kestrune::TransportLimits fuzz_limits() {
  kestrune::TransportLimits limits;
  limits.max_record_bytes = 4096;
  limits.tls_handshake_ms = 2000;
  return limits;
}

struct Server {
  std::unique_ptr<kestrune::TlsServerContext> context = make_context();
  kestrune::ServiceProgram program{351457, 1, null_dispatch};
  kestrune::RpcTransport transport{program, fuzz_limits()};
  Server() {
    transport.offer_tls(context.get(), false);
    check(transport.listen() == 0);
  }
};

std::string probe() {
  const uint32_t words[10] = {1, 0, 2, 351457, 1, 0, 7, 0, 0, 0};
  std::string record(4 + sizeof words, '\0');
  kestrune::encode_record_mark(sizeof words, true, record.data());
  for (size_t i = 0; i < 10; ++i) {
    const uint32_t net = htonl(words[i]);
    std::memcpy(record.data() + 4 + 4 * i, &net, 4);
  }
  return record;
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  check(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  check(rc == 0 || errno == EINPROGRESS);
  return fd;
}

// Sends what the socket takes, turning the loop while it is full; the
// server may close the connection before all of it is sent.
void send_turning(Server& server, int fd, const std::string& bytes) {
  size_t at = 0;
  for (int turns = 0; at < bytes.size() && turns < 200; ++turns) {
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent > 0) at += static_cast<size_t>(sent);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    check(server.transport.run_once(1) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  if (size < 1) return 0;
  const bool behind_probe = data[0] % 4 == 0;  // bytes in the same send as the probe
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const int fd = connect_to(server.transport.port());
  for (int turns = 0; server.transport.connection_count() == 0 && turns < 1000; ++turns) {
    check(server.transport.run_once(1) == 0);
  }
  if (behind_probe) {
    send_turning(server, fd, probe() + rest);
  } else {
    send_turning(server, fd, probe());
    // The STARTTLS reply first (36 bytes with its mark), then the bytes.
    std::string reply;
    for (int turns = 0; reply.size() < 36 && turns < 1000; ++turns) {
      check(server.transport.run_once(1) == 0);
      char buffer[64];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got == 0) break;
      if (got > 0) reply.append(buffer, static_cast<size_t>(got));
    }
    check(reply.size() == 36 && reply.compare(24, 8, "STARTTLS") == 0);
    send_turning(server, fd, rest);
  }
  // The peer stops sending: the connection must go, whatever it sent.
  ::shutdown(fd, SHUT_WR);
  for (int turns = 0; server.transport.connection_count() != 0 && turns < 5000; ++turns) {
    check(server.transport.run_once(1) == 0);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  check(server.transport.connection_count() == 0);
  check(server.transport.record_bytes_charged() == 0);
  ::close(fd);
  return 0;
}
