// The values of the server's own long options and of their keys in the
// configuration file, read the same way wherever they come from: each
// parser answers true with the value stored, or false with `*reason` set
// to a sentence for the operator (the value is then left as it was).
#ifndef KESTRUNE_SERVER_OPTION_VALUES_H
#define KESTRUNE_SERVER_OPTION_VALUES_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace kestrune {

// A TCP port in decimal, 0 to 65535 (0: the system picks).
bool parse_port(const std::string& text, uint16_t* port, std::string* reason);

// An IPv4 or IPv6 literal (127.0.0.1, 0.0.0.0, ::1, ::, or bracketed, [::1]),
// as the address of a socket whose port is 0.
bool parse_listen_address(const std::string& text, sockaddr_storage* address, std::string* reason);

// A size in bytes: a decimal number, optionally followed by K, M, G or T
// (powers of 1024; KiB/KB and the like are the same), 0 meaning none.
bool parse_size(const std::string& text, uint64_t* bytes, std::string* reason);

// A map ceiling: 0 (none), or a size (parse_size) of at least the least one
// the store takes.
bool check_map_ceiling(uint64_t bytes, std::string* reason);

// An endpoint ADDRESS:PORT with an IPv4 literal or a bracketed IPv6 one
// ([::1]:9464) and a port of 1 to 65535.
bool check_endpoint(const std::string& text, std::string* reason);
// The same, with the socket address it names (its port set).
bool parse_endpoint(const std::string& text, sockaddr_storage* address, std::string* reason);

// The Unix socket's path: "none" (no socket), or an absolute path that
// fits a socket address (at most 107 bytes).
bool parse_socket_path(const std::string& text, std::string* path, std::string* reason);

// A number of I/O threads, 0 to 64 (0: the loop serves the sockets itself).
bool parse_io_threads(const std::string& text, int32_t* count, std::string* reason);

// The text of `address` (without its port), as inet_ntop writes it.
std::string address_text(const sockaddr_storage& address);

}  // namespace kestrune

#endif
