/*
 * Finds, reads and applies a TOML file of connection defaults. load_tool_config runs the three
 * steps in order: the path comes from the environment, the file is checked key by key into a
 * ToolConfig, and the keys that were present replace fields of the caller's options. Nothing
 * reaches the caller's config or options unless the whole file was accepted.
 */
#include "tool_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "toml_file.h"

namespace kestrune::tools {

std::string tool_config_path(bool* named) {
  *named = false;
  // A variable set to the empty string counts as unset here and below, so the search moves on to
  // the next one.
  if (const char* path = std::getenv("KESTRUNE_DB_CONFIG"); path != nullptr && *path != '\0') {
    *named = true;
    return path;
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/kestrune/kestrune_db.toml";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.config/kestrune/kestrune_db.toml";
  }
  return "";
}

namespace {

// A template because the fault may lie at a value (node) or at a key, which are different types.
template <typename Located>
int fault(const std::string& path, const Located& where, const std::string& reason, std::string* error) {
  *error = toml_fault(path, where, reason);
  return 1;
}

}  // namespace

int read_tool_config(const std::string& path, ToolConfig* config, std::string* error) {
  toml::table top;
  const int rc = read_toml_file(path, &top, error);
  if (rc != 0) return rc == ENOENT ? ENOENT : 1;
  ToolConfig read;
  for (const auto& [key, node] : top) {
    const std::string name(key.str());
    // Picks the field that a text key fills, so that one check serves all six; null means the key
    // is not a text one.
    std::optional<std::string>* text_slot = name == "host"       ? &read.host
                                            : name == "home"     ? &read.home
                                            : name == "socket"   ? &read.socket
                                            : name == "tls_cert" ? &read.tls_cert
                                            : name == "tls_key"  ? &read.tls_key
                                            : name == "tls_ca"   ? &read.tls_ca
                                                                 : nullptr;
    if (text_slot != nullptr) {
      const auto* string = node.as_string();
      if (string == nullptr || string->get().empty()) {
        return fault(path, node, name + " must be a non-empty string", error);
      }
      *text_slot = string->get();
    } else if (name == "timeout") {
      const auto* number = node.as_integer();
      // The upper bound is the largest uint32_t, so the cast below loses nothing: 4294967295 is
      // kept and 4294967296 is refused.
      if (number == nullptr || number->get() < 1 || number->get() > 0xffffffffLL) {
        return fault(path, node, "timeout must be a positive number of milliseconds", error);
      }
      read.timeout_ms = static_cast<uint32_t>(number->get());
    } else {
      return fault(path, key, "unknown key '" + name + "'", error);
    }
  }
  *config = std::move(read);
  return 0;
}

Options options_from_config(const ToolConfig& config, Options base) {
  if (config.host) base.host = *config.host;
  if (config.home) base.home = *config.home;
  if (config.timeout_ms) base.timeout_ms = *config.timeout_ms;
  if (config.socket) base.socket = *config.socket;
  if (config.tls_cert) base.tls_certificate = *config.tls_cert;
  if (config.tls_key) base.tls_key = *config.tls_key;
  if (config.tls_ca) base.tls_ca = *config.tls_ca;
  return base;
}

int load_tool_config(Options* base, std::string* error) {
  bool named = false;
  const std::string path = tool_config_path(&named);
  if (path.empty()) return 0;
  ToolConfig config;
  const int rc = read_tool_config(path, &config, error);
  // The read has already put its message in *error by now, so a caller must go by the status, not
  // by the text.
  if (rc == ENOENT && !named) return 0;
  if (rc != 0) return 1;
  *base = options_from_config(config, *base);
  return 0;
}

}  // namespace kestrune::tools
