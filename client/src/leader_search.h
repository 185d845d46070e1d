// Finding the member that leads a replica set, from the list of its members
// (RemoteOptions::hosts). The questions go through a probe, so that the
// search can be run against a fake set; remote_env_create's probe asks each
// member's replica_status over the network.
#ifndef KESTRUNE_CLIENT_LEADER_SEARCH_H
#define KESTRUNE_CLIENT_LEADER_SEARCH_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestrune/replica_status.h"

namespace kestrune {

struct LeaderProbe {
  // Asks host for its view of the set, waiting at most wait_ms (never 0):
  // 0 with *report filled, or what replica_status_get answers.
  std::function<int(const std::string& host, uint32_t wait_ms, ReplicaStatusReport* report)> ask;
  // A monotonic clock in milliseconds, and a pause of that many.
  std::function<int64_t()> now_ms;
  std::function<void(uint32_t ms)> pause;
};

// The names of a hosts list: split at commas, spaces and tabs around each
// name dropped, empty names left out. Throws std::bad_alloc only.
std::vector<std::string> replica_host_list(const char* hosts);

// Asks the hosts in order, each for at most KDB_CLIENT_PROBE_TIMEOUT_MS
// (less when the timeout ends sooner), and a host that names another as the
// leader is followed by that one. Answers 0 with *leader set to the first
// host asked that answered as leader, that is in no replica set, or that
// does not offer replica_status (KDB_CLIENT_UNSUPPORTED: a server too old
// to be in one). While none does, it asks the list again after a pause of
// KDB_CLIENT_PROBE_PAUSE_MS, until timeout_ms have passed: then
// KDB_CLIENT_NO_LEADER. When a round of the list found no leader and a
// host refused this client in a way asking again would not change (EACCES,
// EINVAL, KDB_CLIENT_REFUSED, KDB_CLIENT_NOTLS, KDB_CLIENT_TLS), the first
// such refusal of the round at once. ENOMEM. An empty list answers
// KDB_CLIENT_NO_LEADER at once.
int find_leader(const std::vector<std::string>& hosts, uint32_t timeout_ms, const LeaderProbe& probe,
                std::string* leader);

}  // namespace kestrune

#endif
