// The tool's configuration file: defaults for how kestrune_db reaches the
// server, so that a user who always connects the same way (a host, a
// socket, TLS files) need not say so on every command line. What the
// command line gives wins over the file.
//
//   host = "db1.example.com"
//   home = "default"
//   timeout = 30000                  # milliseconds per call
//   socket = "/run/kestrune_db_svc/socket"
//   tls_cert = "/home/alice/.config/kestrune/alice.pem"
//   tls_key = "/home/alice/.config/kestrune/alice.key"
//   tls_ca = "/etc/kestrune/ca.pem"
//
// Every key is optional; any other key is refused.
#ifndef KESTRUNE_TOOLS_TOOL_CONFIG_H
#define KESTRUNE_TOOLS_TOOL_CONFIG_H

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"

namespace kestrune::tools {

struct ToolConfig {
  std::optional<std::string> host;
  std::optional<std::string> home;
  std::optional<uint32_t> timeout_ms;
  std::optional<std::string> socket;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::string> tls_ca;
};

// Where the file is: $KESTRUNE_DB_CONFIG when set (then *named is true:
// the user asked for that file, and a missing one is an error), else
// $XDG_CONFIG_HOME/kestrune/kestrune_db.toml, else
// $HOME/.config/kestrune/kestrune_db.toml (*named false: a missing file
// means no configuration). "" when none of the variables is set.
std::string tool_config_path(bool* named);

// Reads the file at path into *config. 0 on success; ENOENT when the file
// does not exist (config untouched, *error says so); 1 when it cannot be
// read, is not TOML, or holds a key that is unknown, empty or of the wrong
// type, with *error "PATH:LINE: reason" (or "PATH: reason").
int read_tool_config(const std::string& path, ToolConfig* config, std::string* error);

// Options with what config sets in place of the built-in defaults.
Options options_from_config(const ToolConfig& config, Options base = Options{});

// Reads the file at tool_config_path into *base (over the built-in
// defaults). 0 on success, also when no file is there and none was named;
// 1 with *error set otherwise.
int load_tool_config(Options* base, std::string* error);

}  // namespace kestrune::tools

#endif
