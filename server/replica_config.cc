/*
 * Turns the [replication] table of the configuration into a ReplicationConfig, stopping at the
 * first fault. A reader object walks the keys, hands each value to a check for its kind, and then
 * compares the members with each other once all are known. Every check reports through one helper
 * that writes the located message and answers false, so a failure passes straight up. The result
 * is built in a local record and reaches the caller only when the whole table is good.
 */
#include "server/replica_config.h"

#include <cstdint>
#include <cstdlib>
#include <set>

namespace kestrune {
namespace {

// "host:port", the form the consensus engine dials; an IPv6 host in
// brackets.
bool host_and_port(const std::string& text) {
  // The last colon parts host from port, so that "[::1]:7100" gives the host "[::1]" and the port
  // "7100".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string port = text.substr(colon + 1);
  // Digits alone keep out the signs and blanks that strtol accepts, and five of them cannot
  // overflow a long: "70000" passes here and fails the range below, "123456" fails here.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  const long number = std::strtol(port.c_str(), nullptr, 10);
  return number >= 1 && number <= 65535;
}

class ReplicationReader {
 public:
  ReplicationReader(const std::string& path, ReplicationConfig* config, std::string* error)
      : path_(path), config_(config), error_(error) {}

  bool read(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) return fault(node, "replication must be a [replication] table");
    // Records which keys were present, as the defaults in the configuration cannot tell a missing
    // key from a given one.
    bool has_id = false, has_address = false, has_dir = false, has_peers = false;
    for (const auto& [key, value] : *table) {
      const std::string name(key.str());
      if (name == "id") {
        if (!member_id(value, "id", &config_->id)) return false;
        has_id = true;
      } else if (name == "address") {
        if (!address(value, "address", &config_->address)) return false;
        has_address = true;
      } else if (name == "data_dir") {
        const auto* text = value.as_string();
        if (text == nullptr || text->get().empty()) return fault(value, "data_dir must be a non-empty string");
        config_->data_dir = text->get();
        has_dir = true;
      } else if (name == "peers") {
        if (!peers(value)) return false;
        has_peers = true;
      } else if (name == "snapshot_threshold" || name == "snapshot_trailing") {
        const auto* number = value.as_integer();
        // TOML integers are signed 64-bit, so the range is checked before the cast: 4294967296
        // would otherwise become 0.
        if (number == nullptr || number->get() < 1 || number->get() > UINT32_MAX) {
          return fault(value, name + " must be a whole number of entries from 1");
        }
        (name == "snapshot_threshold" ? config_->snapshot_threshold : config_->snapshot_trailing) =
            static_cast<uint32_t>(number->get());
      } else if (name == "join") {
        const auto* flag = value.as_boolean();
        if (flag == nullptr) return fault(value, "join must be true or false");
        config_->join = flag->get();
      } else {
        return fault(key, "unknown key '" + name + "' in [replication]");
      }
    }
    // join and the snapshot keys may be left out and then keep the defaults of ReplicationConfig.
    if (!has_id || !has_address || !has_dir || !has_peers) {
      return fault(*table, "[replication] needs id, address, data_dir and peers");
    }
    // Seeded with this member's own id and address, so that a peer repeating them is caught like
    // two equal peers: with id = 1, a peer with id = 1 fails its insert. Addresses are compared as
    // text, without looking up names. The check waits until here because the table's keys may come
    // in any order.
    std::set<uint64_t> ids{config_->id};
    std::set<std::string> addresses{config_->address};
    for (const ReplicaPeerConfig& peer : config_->peers) {
      if (!ids.insert(peer.id).second) return fault(*table, "[replication]: two members have id " + std::to_string(peer.id));
      if (!addresses.insert(peer.address).second) {
        return fault(*table, "[replication]: two members listen on " + peer.address);
      }
    }
    return true;
  }

 private:
  template <typename Located>
  bool fault(const Located& where, const std::string& reason) {
    *error_ = toml_fault(path_, where, reason);
    return false;
  }

  bool member_id(const toml::node& node, const std::string& name, uint64_t* id) {
    const auto* number = node.as_integer();
    // Tested while still signed: cast to uint64_t first, -1 would pass as a huge id.
    if (number == nullptr || number->get() < 1) return fault(node, name + " must be a whole number from 1");
    *id = static_cast<uint64_t>(number->get());
    return true;
  }

  bool address(const toml::node& node, const std::string& name, std::string* out) {
    const auto* text = node.as_string();
    if (text == nullptr || !host_and_port(text->get())) {
      return fault(node, name + " must be \"host:port\" with a port from 1 to 65535");
    }
    *out = text->get();
    return true;
  }

  bool peers(const toml::node& node) {
    const auto* list = node.as_array();
    if (list == nullptr || list->empty()) {
      return fault(node, "peers must be a list of { id = N, address = \"host:port\" }");
    }
    for (const toml::node& element : *list) {
      const auto* table = element.as_table();
      if (table == nullptr) return fault(element, "peers must be a list of { id = N, address = \"host:port\" }");
      // Made anew for each element, so that no field carries over from the peer before.
      ReplicaPeerConfig peer;
      bool has_id = false, has_address = false;
      for (const auto& [key, value] : *table) {
        const std::string name(key.str());
        if (name == "id") {
          if (!member_id(value, "a peer's id", &peer.id)) return false;
          has_id = true;
        } else if (name == "address") {
          if (!address(value, "a peer's address", &peer.address)) return false;
          has_address = true;
        } else {
          return fault(key, "unknown key '" + name + "' in a peer");
        }
      }
      if (!has_id || !has_address) return fault(element, "a peer needs id and address");
      config_->peers.push_back(std::move(peer));
    }
    return true;
  }

  // A reference, not a copy: the caller's path must outlive the reader.
  const std::string& path_;
  ReplicationConfig* config_;
  std::string* error_;
};

}  // namespace

bool read_replication_table(const toml::node& node, const std::string& path, ReplicationConfig* config,
                            std::string* error) {
  // On failure *config keeps what it held, even when some keys had already been read.
  ReplicationConfig read;
  ReplicationReader reader(path, &read, error);
  if (!reader.read(node)) return false;
  *config = std::move(read);
  return true;
}

}  // namespace kestrune
