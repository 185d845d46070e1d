// RPC over TLS for the load generator: when TLS is configured, every
// connection to the server probes for STARTTLS and makes a TLS 1.3
// handshake as soon as it is connected, and its records then go through the
// session; otherwise the same calls are plain socket calls. The sessions are
// found by descriptor, so that the generator's loops stay as they are.
#ifndef KESTRUNE_BENCH_COMPARE_TLS_STREAM_H
#define KESTRUNE_BENCH_COMPARE_TLS_STREAM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::bench {

// Connections made from now on use TLS: the server's certificate must
// verify against `ca`, and `certificate` / `key` are presented. Call before
// any connection is made. false with *error set when a file cannot be used.
// `groups` ("" for the system's) are the key exchange groups offered, in
// order of preference (such as "X25519:P-256").
bool stream_use_tls(const std::string& ca, const std::string& certificate, const std::string& key,
                    const std::string& groups, std::string* error);

// A blocking connection to 127.0.0.1:port, after its handshake when TLS is
// in use; -1 on failure (with *error set when not null).
int stream_connect(uint16_t port, std::string* error = nullptr);
// As send_all and recv(2) on a connection of stream_connect.
bool stream_send_all(int fd, const char* bytes, size_t n);
ssize_t stream_recv(int fd, char* bytes, size_t n);
// True when the connection's TLS session already holds bytes to read,
// which epoll cannot see.
bool stream_pending(int fd);
// Ends the session (if any) and closes fd.
void stream_close(int fd);

}  // namespace kestrune::bench

#endif
