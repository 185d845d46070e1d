/*
 * Fetches one or more servers' views of their replica set and prints each as a summary, a leader
 * line and a member table. Hosts are asked one after another; a failure is reported and remembered
 * in the exit status while the loop goes on, and blank lines separate only views that were
 * printed. Output errors are checked once, after the last view.
 */
#include "replica_status_command.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "command_support.h"
#include "escape.h"

namespace kestrune::tools {
namespace {

// "7", or "-" for a figure the member does not know (0).
std::string known(uint64_t value) { return value == 0 ? std::string("-") : std::to_string(value); }

}  // namespace

void print_replica_status(const std::string& name, const ReplicaStatusReport& r, std::FILE* out) {
  const std::string shown = escape_bytes(name);
  if (!r.replicated) {
    std::fprintf(out, "%s: not in a replica set (a single server: it serves every call itself)\n", shown.c_str());
    return;
  }
  std::fprintf(out, "%s: member %" PRIu64 ", %s, term %" PRIu64 ", applied %" PRIu64 "\n", shown.c_str(),
               r.member_id, escape_bytes(r.role).c_str(), r.term, r.applied_index);
  // An id of 0 means that no leader is known; a known id may still come without a host.
  if (r.leader_id == 0) {
    std::fprintf(out, "leader: none known\n");
  } else if (r.leader_host.empty()) {
    std::fprintf(out, "leader: member %" PRIu64 "\n", r.leader_id);
  } else {
    std::fprintf(out, "leader: member %" PRIu64 " at %s\n", r.leader_id, escape_bytes(r.leader_host).c_str());
  }
  std::fprintf(out, "%-6s %-8s %-12s %s\n", "ID", "ROLE", "APPLIED", "ADDRESS");
  for (const ReplicaMember& m : r.members) {
    std::string mark = m.id == r.leader_id ? "  (leader)" : "";
    if (m.lagging) mark += "  not catching up";
    std::fprintf(out, "%-6" PRIu64 " %-8s %-12s %s%s\n", m.id, escape_bytes(m.role).c_str(),
                 known(m.applied_index).c_str(), escape_bytes(m.address).c_str(), mark.c_str());
  }
  // The list may be shorter than the total; the test also keeps the unsigned subtraction from
  // wrapping.
  if (r.members_total > r.members.size()) {
    std::fprintf(out, "(%" PRIu64 " more members not listed)\n", r.members_total - r.members.size());
  }
}

int run_replica_status(const Options& o, std::FILE* out, std::FILE* err) {
  int status = kExitOk;
  bool printed = false;
  // status is set only on failure, so a later host that answers does not turn it back to success:
  // one failure among three hosts still fails the command.
  const auto ask = [&](const RemoteOptions& remote, const std::string& name) {
    ReplicaStatusReport report;
    const int rc = replica_status_get(remote, &report);
    if (rc != 0) {
      status = fail_code(err, Command::kReplicaStatus, "cannot read the replica set's status of " + quoted(name), rc);
      return;
    }
    if (printed) std::fputc('\n', out);
    print_replica_status(name, report, out);
    printed = true;
  };
  if (o.args.empty()) ask(remote_options(o), server_name(o));
  for (const std::string& host : o.args) {
    RemoteOptions remote = remote_options(o);
    remote.host = host.c_str();
    // A named host is reached through its port mapper, never --socket.
    remote.socket_path = nullptr;
    ask(remote, host);
  }
  // A write error takes the place of whatever status the hosts left.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    return fail(err, Command::kReplicaStatus, std::string("write error: ") + std::strerror(errno));
  }
  return status;
}

}  // namespace kestrune::tools
