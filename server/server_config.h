// The server's configuration file (-c FILE), in TOML: top-level keys for
// the settings of the command line, and one [[home]] table per home.
//
//   verbose = true
//   timeout = 300            # -t      max_timeout = 1200   # -T
//   idle_timeout = 86400     # -I      log_file = "/run/kestrune/pid"  # -L
//   port = 35145             # --port  listen = ["127.0.0.1", "::1"]   # --listen
//   map_ceiling = "64G"      # --map-ceiling (or a number of bytes)
//   metrics = "127.0.0.1:9464"  # --metrics
//   socket = "/run/kestrune_db_svc/socket"  # --socket ("none": no socket)
//   serve_remote_anonymous = true           # --serve-remote-anonymous
//   io_threads = 4           # --io-threads (0: none)
//   [tls]
//   certificate = "/etc/kestrune/server.crt"  # --tls-cert
//   key = "/etc/kestrune/server.key"          # --tls-key
//   client_ca = "/etc/kestrune/ca.crt"        # --tls-ca
//   required = true   # plain TCP calls refused (default true with a certificate)
//   [[home]]
//   path = "/var/lib/kestrune/default"   # -h
//   map_ceiling = "8G"                    # this home's own ceiling
//   access_file = "/etc/kestrune/access.toml"  # --access
//   [[grant]]                             # or the grants here instead
//   principal = "alice"                   # (server/access_grants.h)
//   home = "orders"
//   rights = ["read"]
//   [replication]                         # a member of a replica set
//   id = 1                                # (server/replica_config.h)
//   address = "10.0.0.1:7100"
//   data_dir = "/var/lib/kestrune/raft"
//   peers = [ { id = 2, address = "10.0.0.2:7100" }, { id = 3, address = "10.0.0.3:7100" } ]
//
// Every key is optional. Further tables may be added later beside these;
// whatever the file holds that is not listed here is refused.
#ifndef KESTRUNE_SERVER_SERVER_CONFIG_H
#define KESTRUNE_SERVER_SERVER_CONFIG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handles/caller_rights.h"
#include "server/replica_settings.h"

namespace kestrune {

struct ConfiguredHome {
  std::string path;
  uint64_t map_ceiling = 0;  // 0: the server-wide ceiling
};

// What a file sets; an absent key leaves its setting alone.
struct ServerConfig {
  std::optional<bool> verbose;
  std::optional<int32_t> timeout;
  std::optional<int32_t> max_timeout;
  std::optional<int32_t> idle_timeout;
  std::optional<std::string> log_file;
  std::optional<uint16_t> port;
  std::optional<std::vector<std::string>> listen;
  std::optional<uint64_t> map_ceiling;
  std::optional<std::string> metrics;
  std::optional<std::string> socket;
  std::optional<bool> serve_remote_anonymous;
  std::optional<int32_t> io_threads;
  std::optional<std::string> tls_certificate;
  std::optional<std::string> tls_key;
  std::optional<std::string> tls_client_ca;
  std::optional<bool> tls_required;
  std::vector<ConfiguredHome> homes;  // in the file's order
  std::optional<std::string> access_file;
  // The [[grant]] tables, when the file has any; never with access_file.
  std::optional<std::vector<AccessGrant>> grants;
  // The [replication] table: this server is a member of a replica set.
  std::optional<ReplicationConfig> replication;
};

// Reads the file at `path` into *config. 0 on success; 1 when the file
// cannot be read, is not TOML, or holds a key that is unknown, of the wrong
// type or out of range (timeouts 1 to 2147483647, port 0 to 65535), with
// *error set to "PATH:LINE: reason" (or "PATH: reason" when no line is to
// blame).
int read_server_config(const std::string& path, ServerConfig* config, std::string* error);

}  // namespace kestrune

#endif
