/*
 * Turns the server's TOML configuration file into a ServerConfig. The file is parsed into a table
 * first; a reader then walks the top-level keys, picks a check by the key's name and stores the
 * accepted value. A check that refuses leaves one message in the reader's error text and returns
 * false, and that false goes straight up through the callers, so the first fault decides the
 * outcome. The values collect in a local ServerConfig, which replaces the caller's only after the
 * last key has passed.
 */
#include "server/server_config.h"

#include <netinet/in.h>

#include <climits>
#include <cstring>

#include "toml_file.h"

#include "server/access_grants.h"
#include "server/option_values.h"
#include "server/replica_config.h"

namespace kestrune {
namespace {

// Reads one file's tables; the first fault ends the reading.
class ConfigReader {
 public:
  // Both arguments are kept by address, not copied, so they must outlive the reader.
  ConfigReader(const std::string& path, ServerConfig* config) : path_(path), config_(config) {}

  // An absent key leaves its field as ServerConfig initialised it, so an empty file is accepted.
  // After false, config_ may hold the keys read before the fault.
  bool read_top(const toml::table& top) {
    for (const auto& [key, node] : top) {
      const std::string name(key.str());
      if (name == "verbose") {
        if (!boolean(node, name, &config_->verbose)) return false;
      } else if (name == "timeout") {
        if (!seconds(node, name, &config_->timeout)) return false;
      } else if (name == "max_timeout") {
        if (!seconds(node, name, &config_->max_timeout)) return false;
      } else if (name == "idle_timeout") {
        if (!seconds(node, name, &config_->idle_timeout)) return false;
      } else if (name == "log_file") {
        if (!text(node, name, &config_->log_file)) return false;
      } else if (name == "port") {
        if (!port(node, name)) return false;
      } else if (name == "listen") {
        if (!listen(node, name)) return false;
      } else if (name == "map_ceiling") {
        uint64_t bytes = 0;
        if (!ceiling(node, name, &bytes)) return false;
        // Stored only now, because ceiling can write bytes and still refuse them.
        config_->map_ceiling = bytes;
      } else if (name == "metrics") {
        std::optional<std::string> endpoint;
        if (!text(node, name, &endpoint)) return false;
        std::string reason;
        // text has returned true, so endpoint holds a non-empty string and can be dereferenced.
        if (!check_endpoint(*endpoint, &reason)) return fault(node, "metrics: " + reason);
        config_->metrics = endpoint;
      } else if (name == "socket") {
        std::optional<std::string> path;
        if (!text(node, name, &path)) return false;
        std::string parsed, reason;
        if (!parse_socket_path(*path, &parsed, &reason)) return fault(node, "socket: " + reason);
        // Keeps the path as parse_socket_path gives it back, not the text of the file.
        config_->socket = parsed;
      } else if (name == "io_threads") {
        const auto* number = node.as_integer();
        std::string reason;
        int32_t count = 0;
        // parse_io_threads takes text, so the integer is written out again for it. Its reason is
        // dropped: one message serves both a refused number and a value that is no integer.
        if (number == nullptr || !parse_io_threads(std::to_string(number->get()), &count, &reason)) {
          return fault(node, "io_threads must be a number of I/O threads from 0 to 64");
        }
        config_->io_threads = count;
      } else if (name == "serve_remote_anonymous") {
        if (!boolean(node, name, &config_->serve_remote_anonymous)) return false;
      } else if (name == "home") {
        if (!homes(node)) return false;
      } else if (name == "access_file") {
        if (!text(node, name, &config_->access_file)) return false;
        // Tested here and under "grant", so the pair is refused whichever of the two keys the loop
        // meets first.
        if (config_->grants) return fault(node, "access_file and [[grant]] tables: give the grants in one place");
      } else if (name == "grant") {
        std::vector<AccessGrant> grants;
        // The reader of the grant tables writes error_ itself, so no call of fault is needed; the
        // replication table works the same way.
        if (!read_grant_tables(node, path_, &grants, &error_)) return false;
        if (config_->access_file) return fault(node, "access_file and [[grant]] tables: give the grants in one place");
        config_->grants = std::move(grants);
      } else if (name == "tls") {
        if (!tls(node)) return false;
      } else if (name == "replication") {
        ReplicationConfig replication;
        if (!read_replication_table(node, path_, &replication, &error_)) return false;
        config_->replication = std::move(replication);
      } else {
        // Points at the key rather than its value. Refusing it keeps a misspelt option from being
        // silently ignored.
        return fault(key, "unknown key '" + name + "'");
      }
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // A template because the place may be a key as well as a node. The result is false in every
  // case, so a check can record its message and give up in one return statement.
  template <typename Located>
  bool fault(const Located& where, const std::string& reason) {
    error_ = toml_fault(path_, where, reason);
    return false;
  }

  // Nothing is converted: 1 or the string "true" is refused.
  bool boolean(const toml::node& node, const std::string& name, std::optional<bool>* value) {
    const auto* flag = node.as_boolean();
    if (flag == nullptr) return fault(node, name + " must be true or false");
    *value = flag->get();
    return true;
  }

  // The bounds of the command line's -t, -T and -I.
  bool seconds(const toml::node& node, const std::string& name, std::optional<int32_t>* value) {
    const auto* number = node.as_integer();
    // Compared as the 64-bit number TOML gives, before the cast narrows it: 2147483648 is refused
    // here instead of turning negative. 1.5 is no integer and is refused too.
    if (number == nullptr || number->get() < 1 || number->get() > INT32_MAX) {
      return fault(node, name + " must be a whole number of seconds from 1 to 2147483647");
    }
    *value = static_cast<int32_t>(number->get());
    return true;
  }

  bool text(const toml::node& node, const std::string& name, std::optional<std::string>* value) {
    const auto* string = node.as_string();
    if (string == nullptr || string->get().empty()) return fault(node, name + " must be a non-empty string");
    *value = string->get();
    return true;
  }

  bool port(const toml::node& node, const std::string& name) {
    const auto* number = node.as_integer();
    // The range is checked before the cast, which would turn 65536 into port 0.
    if (number == nullptr || number->get() < 0 || number->get() > 65535) {
      return fault(node, name + " must be a port number from 0 to 65535");
    }
    config_->port = static_cast<uint16_t>(number->get());
    return true;
  }

  bool listen(const toml::node& node, const std::string& name) {
    const auto* list = node.as_array();
    if (list == nullptr) return fault(node, name + " must be a list of addresses, such as [\"127.0.0.1\", \"::1\"]");
    std::vector<std::string> addresses;
    for (const toml::node& element : *list) {
      const auto* string = element.as_string();
      if (string == nullptr) return fault(element, name + " must hold addresses in strings");
      sockaddr_storage address{};
      // The address is parsed only to check it; the list keeps the text, and the parsed form is
      // dropped.
      std::string reason;
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, on the way out with an error
      if (!parse_listen_address(string->get(), &address, &reason)) return fault(element, name + ": " + reason);
      addresses.push_back(string->get());
    }
    // An empty list is a fault, not a way to ask for the default: run_service takes an empty
    // listen_addresses as every IPv4 address.
    if (addresses.empty()) return fault(node, name + " must name at least one address");
    config_->listen = std::move(addresses);
    return true;
  }

  bool size(const toml::node& node, const std::string& name, uint64_t* bytes) {
    if (const auto* number = node.as_integer()) {
      // Must come before the cast to unsigned, where -1 would become 18446744073709551615 bytes.
      if (number->get() < 0) return fault(node, name + " must not be negative");
      *bytes = static_cast<uint64_t>(number->get());
      return true;
    }
    const auto* string = node.as_string();
    if (string == nullptr) return fault(node, name + " must be a number of bytes or a size such as \"64G\"");
    std::string reason;
    if (!parse_size(string->get(), bytes, &reason)) return fault(node, name + ": " + reason);
    return true;
  }

  bool ceiling(const toml::node& node, const std::string& name, uint64_t* bytes) {
    std::string reason;
    if (!size(node, name, bytes)) return false;
    if (!check_map_ceiling(*bytes, &reason)) return fault(node, name + ": " + reason);
    return true;
  }

  bool homes(const toml::node& node) {
    const auto* list = node.as_array();
    if (list == nullptr || !list->is_array_of_tables()) {
      return fault(node, "home must be [[home]] tables, each with a path");
    }
    for (const toml::node& element : *list) {
      // Cannot be null: is_array_of_tables has vouched for every element.
      const toml::table& table = *element.as_table();
      ConfiguredHome home;
      bool has_path = false;
      for (const auto& [key, value] : table) {
        const std::string name(key.str());
        if (name == "path") {
          std::optional<std::string> path;
          if (!text(value, "path", &path)) return false;
          home.path = *path;
          has_path = true;
        } else if (name == "map_ceiling") {
          if (!ceiling(value, name, &home.map_ceiling)) return false;
        } else {
          return fault(key, "unknown key '" + name + "' in [[home]]");
        }
      }
      // Decided after the loop, since path may come after map_ceiling.
      if (!has_path) return fault(table, "[[home]] without a path");
      // Homes go into the config one by one, so a fault in the third leaves two behind;
      // read_server_config then discards the whole config.
      config_->homes.push_back(std::move(home));
    }
    return true;
  }

  // Checks the kinds of the values only; the files they name are not opened here.
  bool tls(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) return fault(node, "tls must be a [tls] table");
    for (const auto& [key, value] : *table) {
      const std::string name(key.str());
      if (name == "certificate") {
        if (!text(value, name, &config_->tls_certificate)) return false;
      } else if (name == "key") {
        if (!text(value, name, &config_->tls_key)) return false;
      } else if (name == "client_ca") {
        if (!text(value, name, &config_->tls_client_ca)) return false;
      } else if (name == "required") {
        if (!boolean(value, name, &config_->tls_required)) return false;
      } else {
        return fault(key, "unknown key '" + name + "' in [tls]");
      }
    }
    return true;
  }

  const std::string& path_;
  ServerConfig* config_;
  // Meaningful only after read_top has returned false.
  std::string error_;
};

}  // namespace

// Returns 0, or 1 with *error set, and then *config is as it was. On success *config is replaced
// whole, not merged: what it held before is gone even for keys the file does not name.
int read_server_config(const std::string& path, ServerConfig* config, std::string* error) {
  toml::table top;
  if (read_toml_file(path, &top, error) != 0) return 1;
  ServerConfig read;
  ConfigReader reader(path, &read);
  if (!reader.read_top(top)) {
    *error = reader.error();
    return 1;
  }
  *config = std::move(read);
  return 0;
}

}  // namespace kestrune
