#include "leader_search.h"

#include <errno.h>

#include <algorithm>
#include <new>

namespace kestrune {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What one answer says of the host asked: whether the environment belongs
// there.
bool serves_everything(int status, const ReplicaStatusReport& report) {
  if (status == KDB_CLIENT_UNSUPPORTED) return true;
  return status == 0 && (!report.replicated || report.role == "leader");
}

// Whether asking the host again would answer the same: the client is
// refused, or cannot be served as it came.
bool lasting_refusal(int status) {
  switch (status) {
    case EACCES:
    case EINVAL:
    case KDB_CLIENT_REFUSED:
    case KDB_CLIENT_NOTLS:
    case KDB_CLIENT_TLS:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> replica_host_list(const char* hosts) {
  std::vector<std::string> names;
  if (hosts == nullptr) return names;
  const std::string all = hosts;
  size_t begin = 0;
  while (begin <= all.size()) {
    size_t end = all.find(',', begin);
    if (end == std::string::npos) end = all.size();
    size_t first = begin, last = end;
    while (first < last && is_blank(all[first])) ++first;
    while (last > first && is_blank(all[last - 1])) --last;
    if (last > first) names.push_back(all.substr(first, last - first));
    begin = end + 1;
  }
  return names;
}

int find_leader(const std::vector<std::string>& hosts, uint32_t timeout_ms, const LeaderProbe& probe,
                std::string* leader) {
  if (hosts.empty()) return KDB_CLIENT_NO_LEADER;
  const int64_t deadline = probe.now_ms() + timeout_ms;
  auto left = [&]() -> int64_t { return deadline - probe.now_ms(); };
  try {
    for (;;) {
      int refused = 0;  // the first lasting refusal of this round
      for (const std::string& listed : hosts) {
        // The host, then the leader it names, if any: a follower knows the
        // leader before a client could find it down the list. One hop
        // only, so that members naming each other cannot keep the search
        // from the rest of the list.
        std::string host = listed;
        for (int hop = 0; hop < 2 && !host.empty(); ++hop) {
          if (left() <= 0) return refused != 0 ? refused : KDB_CLIENT_NO_LEADER;
          const auto wait = static_cast<uint32_t>(std::min<int64_t>(left(), KDB_CLIENT_PROBE_TIMEOUT_MS));
          ReplicaStatusReport report;
          const int status = probe.ask(host, wait, &report);
          if (status == ENOMEM) return ENOMEM;
          if (serves_everything(status, report)) {
            *leader = host;
            return 0;
          }
          if (refused == 0 && lasting_refusal(status)) refused = status;
          const bool names_another = status == 0 && !report.leader_host.empty() && report.leader_host != host;
          host = names_another ? report.leader_host : std::string();
        }
      }
      if (refused != 0) return refused;
      if (left() <= 0) return KDB_CLIENT_NO_LEADER;
      // An election takes a few hundred milliseconds: ask again soon.
      probe.pause(static_cast<uint32_t>(std::min<int64_t>(left(), KDB_CLIENT_PROBE_PAUSE_MS)));
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace kestrune
