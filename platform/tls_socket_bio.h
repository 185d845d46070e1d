// OpenSSL's I/O over a connected stream socket, never blocking, for the
// transport's TLS sessions and the client's. OpenSSL's own socket BIO
// writes with write(2), which raises SIGPIPE when the peer has gone; this
// one sends with MSG_NOSIGNAL, as the plain paths do, so that neither the
// server nor a program using the client has to ignore the signal.
#ifndef KESTRUNE_PLATFORM_TLS_SOCKET_BIO_H
#define KESTRUNE_PLATFORM_TLS_SOCKET_BIO_H

#include <openssl/bio.h>

namespace kestrune {

// A BIO that reads and writes `fd` without waiting (MSG_DONTWAIT, whether
// or not the descriptor is non-blocking) and never closes it (the caller
// keeps ownership of the descriptor). Would-block is a retry, as for
// OpenSSL's own socket BIO. Null when memory runs out; free with BIO_free (or hand
// it to SSL_set_bio, which then owns it).
BIO* tls_socket_bio(int fd);

}  // namespace kestrune

#endif
