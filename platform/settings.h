// Process-wide server settings, set from the command line during start-up
// and read-only afterwards.
#ifndef KESTRUNE_PLATFORM_SETTINGS_H
#define KESTRUNE_PLATFORM_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

// Verbose mode (-v); exported to the dynamic linker under this name.
extern "C" int __dbsrv_verbose;

namespace kestrune {

extern int32_t def_timeout;       // -t: timeout where a client asks for none (300)
extern int32_t maxtimeout;        // -T: upper bound of every requested timeout (1200)
extern int32_t idletimeout;       // -I: idle time after which an environment closes (86400)
extern const char* logfile;       // -L: path of the log file, or null
extern const char* prog_name;     // argv[0]: prefix of start-up messages
extern uint64_t map_ceiling;      // --map-ceiling: largest map of every home, in bytes (0: none)
extern const char* metrics_address;  // --metrics ADDRESS:PORT of the metrics endpoint, or null (off)
extern uint16_t service_port;     // --port: the TCP port served (0: the system picks)
// --listen: the IPv4 and IPv6 literals listened on (empty: every IPv4 address).
extern std::vector<std::string> listen_addresses;
// TLS on the TCP port (--tls-cert, --tls-key, --tls-ca; [tls] in the
// configuration file): PEM paths; empty certificate: no TLS.
extern std::string tls_certificate;
extern std::string tls_key;
extern std::string tls_client_ca;  // CA bundle that client certificates must verify against
extern bool tls_required;          // plain TCP calls other than the null procedure are refused
// --socket: the Unix socket's path ("": the default; "none": no socket).
extern std::string local_socket_path;
// --serve-remote-anonymous: plain TCP peers that are not loopback are served
// although neither TLS nor an access file is configured.
extern bool serve_remote_anonymous;
// --access FILE: the access file (principals and their rights), or "".
extern std::string access_file;
// --io-threads N: the transport's I/O threads (0: the loop serves the
// sockets itself; -1 until start-up settles it from the usable CPUs).
extern int32_t io_threads;

}  // namespace kestrune

#endif
