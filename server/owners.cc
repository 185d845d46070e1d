#include "server/owners.h"

#include <new>
#include <unordered_map>
#include <unordered_set>

#include "handles/client_quota.h"

namespace kestrune {
namespace {

// Owners that hold nothing are forgotten once this many are known, so that
// peers of many addresses cannot grow the table without bound.
constexpr size_t kOwnersKept = 4096;

struct Owners {
  std::unordered_map<std::string, uint32_t> by_key;
  struct Named {
    std::string name;  // owner_key
    std::string key;   // interned_key
  };
  std::unordered_map<uint32_t, Named> by_number;
  uint32_t last = 0;
  // The owner of each connection's identity, from peer_changed.
  std::unordered_map<const PeerIdentity*, uint32_t> by_connection;
};

Owners& owners() {
  // Never destroyed, so that nothing depends on the order of static
  // destruction at exit.
  static Owners* table = new Owners();
  return *table;
}

// Forgets the owners that hold no connection and no handle.
void forget_idle_owners() {
  Owners& table = owners();
  std::unordered_set<uint32_t> holding;
  for (const OwnerHoldings& held : client_owner_holdings()) holding.insert(held.owner);
  for (auto it = table.by_number.begin(); it != table.by_number.end();) {
    if (holding.count(it->first) == 0) {
      table.by_key.erase(it->second.key);
      it = table.by_number.erase(it);
    } else {
      ++it;
    }
  }
}

// Plain TCP peers without a proven name are told apart by host.
bool is_anonymous(const PeerIdentity& peer) {
  return peer.channel == PeerChannel::kTcp && peer.principal == "anonymous";
}

// The key owners are kept under: anonymous hosts and named principals in
// separate spaces, so that no principal's name can stand for a host.
std::string interned_key(const PeerIdentity& peer) {
  return is_anonymous(peer) ? "h:" + peer.host : "p:" + peer.principal;
}

}  // namespace

std::string owner_key(const PeerIdentity& peer) {
  if (is_anonymous(peer)) return "anonymous@" + peer.host;
  return peer.principal;
}

uint32_t owner_of(const PeerIdentity& peer) {
  Owners& table = owners();
  try {
    std::string key = interned_key(peer);
    auto found = table.by_key.find(key);
    if (found != table.by_key.end()) return found->second;
    if (table.by_key.size() >= kOwnersKept) forget_idle_owners();
    // Numbers are never handed out twice; 2^32 owners are never seen.
    const uint32_t number = ++table.last;
    table.by_number.emplace(number, Owners::Named{owner_key(peer), key});
    try {
      table.by_key.emplace(std::move(key), number);
    } catch (const std::bad_alloc&) {
      table.by_number.erase(number);
      return 0;
    }
    return number;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint32_t owner_of_connection(const PeerIdentity* peer) {
  const Owners& table = owners();
  auto found = table.by_connection.find(peer);
  return found != table.by_connection.end() ? found->second : owner_of(*peer);
}

const std::string* owner_name(uint32_t owner) {
  const Owners& table = owners();
  auto found = table.by_number.find(owner);
  return found == table.by_number.end() ? nullptr : &found->second.name;
}

void owners_peer_changed(const PeerIdentity* before, const PeerIdentity* after) {
  Owners& table = owners();
  if (before != nullptr) {
    client_owner_connection(owner_of(*before), -1);
    table.by_connection.erase(before);
  }
  if (after == nullptr) return;
  table.by_connection.erase(after);
  const uint32_t owner = owner_of(*after);
  if (owner == 0) return;  // no memory: each call looks the owner up
  client_owner_connection(owner, 1);
  try {
    table.by_connection[after] = owner;
  } catch (const std::bad_alloc&) {
    // Each call looks it up by name instead.
  }
}

void owners_reset() {
  Owners& table = owners();
  table.by_key.clear();
  table.by_number.clear();
  table.by_connection.clear();
}

}  // namespace kestrune
