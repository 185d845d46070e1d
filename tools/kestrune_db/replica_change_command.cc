/*
 * Asks a replica set's leader to add or remove one member. The member id is checked before
 * anything is sent, then the request goes to the configured server or, when several hosts are
 * given, to the leader that find_leader gets from their status reports. Success means that the
 * change was accepted, not that it has finished.
 */
#include "replica_change_command.h"

#include <kestrune/client.h>
#include <kestrune/replica_status.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_support.h"
#include "escape.h"

namespace kestrune::tools {
namespace {

// The host that leads among o's: the one that says it leads, or the leader
// a member names. Empty when none is found; *why then says what the last
// host answered.
std::string find_leader(const Options& o, int* why) {
  std::vector<std::string> hosts;
  // Empty pieces are dropped: "a,,b" yields a and b. Past the last comma, find gives npos, min
  // turns it into the size, and at becomes size + 1, which ends the loop.
  for (size_t at = 0; at <= o.hosts.size();) {
    const size_t comma = std::min(o.hosts.find(',', at), o.hosts.size());
    if (comma > at) hosts.push_back(o.hosts.substr(at, comma - at));
    at = comma + 1;
  }
  *why = KDB_CLIENT_NO_LEADER;
  for (const std::string& host : hosts) {
    RemoteOptions remote = remote_options(o);
    remote.hosts = nullptr;
    remote.host = host.c_str();
    ReplicaStatusReport report;
    const int rc = replica_status_get(remote, &report);
    if (rc != 0) {
      *why = rc;
      continue;
    }
    // The first answer that settles the question wins, so a leader named by a member is returned
    // without being asked itself.
    if (report.role == "leader") return host;
    if (!report.leader_host.empty()) return report.leader_host;
  }
  return "";
}

}  // namespace

int run_replica_change(const Options& o, std::FILE* out, std::FILE* err) {
  const bool remove = o.command == Command::kReplicaRemove;
  const char* name = remove ? "replica-remove" : "replica-add";
  char* end = nullptr;
  errno = 0;
  const unsigned long long id = std::strtoull(o.args[0].c_str(), &end, 10);
  // strtoull accepts a minus sign and negates the value into the unsigned range, so "-1" needs its
  // own check; errno catches overflow.
  if (o.args[0].empty() || *end != '\0' || errno != 0 || id == 0 || o.args[0][0] == '-') {
    std::fprintf(err, "kestrune_db: %s: %s is not a member id (a number from 1)\n", name,
                 escape_bytes(o.args[0]).c_str());
    return kExitUsage;
  }
  RemoteOptions remote = remote_options(o);
  // Declared out here because remote takes its c_str() below and is still used after that block.
  std::string leader;
  if (!o.hosts.empty()) {
    int why = 0;
    leader = find_leader(o, &why);
    if (leader.empty()) {
      std::fprintf(err, "kestrune_db: %s: no member of %s leads: %s\n", name, escape_bytes(o.hosts).c_str(),
                   client_strerror(why));
      return kExitFailed;
    }
    remote.hosts = nullptr;
    remote.host = leader.c_str();
  }
  const int rc = replica_change(remote, remove, id, remove ? nullptr : o.args[1].c_str());
  if (rc != 0) {
    std::fprintf(err, "kestrune_db: %s: %s refused: %s\n", name, escape_bytes(server_name(o)).c_str(),
                 client_strerror(rc));
    return kExitFailed;
  }
  if (remove) {
    std::fprintf(out, "removing member %llu; replica-status shows it gone\n", id);
  } else {
    std::fprintf(out, "adding member %llu at %s; replica-status shows it a voter once it has caught up\n", id,
                 escape_bytes(o.args[1]).c_str());
  }
  return kExitOk;
}

}  // namespace kestrune::tools
