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
  std::unordered_map<uint32_t, std::string> by_number;
  uint32_t last = 0;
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
      table.by_key.erase(it->second);
      it = table.by_number.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::string owner_key(const PeerIdentity& peer) {
  if (peer.principal == "anonymous") return "anonymous@" + peer.host;
  return peer.principal;
}

uint32_t owner_of(const PeerIdentity& peer) {
  Owners& table = owners();
  try {
    std::string key = owner_key(peer);
    auto found = table.by_key.find(key);
    if (found != table.by_key.end()) return found->second;
    if (table.by_key.size() >= kOwnersKept) forget_idle_owners();
    // Numbers are never handed out twice; 2^32 owners are never seen.
    const uint32_t number = ++table.last;
    table.by_number.emplace(number, key);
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

const std::string* owner_name(uint32_t owner) {
  const Owners& table = owners();
  auto found = table.by_number.find(owner);
  return found == table.by_number.end() ? nullptr : &found->second;
}

void owners_peer_changed(const PeerIdentity* before, const PeerIdentity* after) {
  if (before != nullptr) {
    const uint32_t owner = owner_of(*before);
    client_owner_connection(owner, -1);
  }
  if (after != nullptr) client_owner_connection(owner_of(*after), 1);
}

void owners_reset() {
  Owners& table = owners();
  table.by_key.clear();
  table.by_number.clear();
}

}  // namespace kestrune
