#include "server/run_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kestrune/internal/commit_groups.h>
#include <kestrune/store.h>

#include "admin/admin_figures.h"
#include "admin/backup_sessions.h"
#include "admin/server_figures.h"
#include "admin_records.h"
#include "platform/runtime_leaks.h"
#include "platform/settings.h"
#include "procs/record_limit.h"
#include "rpc_records.h"
#include "server/access_reload.h"
#include "server/dispatch.h"
#include "server/idle_sweep.h"
#include "server/local_socket.h"
#include "server/metrics_http.h"
#include "server/metrics_registry.h"
#include "server/option_values.h"
#include "server/owners.h"
#include "server/port_mapper.h"
#include "server/principals_report.h"
#include "server/replica_member.h"
#include "server/service_manager.h"
#include "server/service_mode.h"
#include "server/shutdown.h"
#include "server/turn_commits.h"
#include "transport/rpc_transport.h"
#include "transport/tls_server_context.h"

namespace kestrune {
namespace {

// Every client holds a descriptor for as long as it stays connected; the
// soft limit (often 1024) would refuse clients long before the system must.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

// Withdraws the registration first so that no new client finds a server
// that is going away, then ends what clients left open.
[[noreturn]] void shut_down(int signal_fd) {
  const int signal_number = take_termination_signal(signal_fd);
  exit_at_next_termination_signal();
  notify_stopping();
  if (__dbsrv_verbose) {
    std::printf("%s:  Shutting down on %s\n", prog_name, termination_signal_name(signal_number));
  }
  withdraw_programs();
  // Backups first: their copies hold homes open.
  backup_cancel_all(5000);
  replica_member_stop();
  close_every_environment();
  (void)close(signal_fd);
  std::exit(0);
}

// The transport's limits, with the protocol's own record limit.
TransportLimits service_limits() {
  TransportLimits limits;
  limits.max_record_bytes = kMaxRecordBytes;
  return limits;
}

// The commits of a turn share one write and one flush, made here, before
// any reply of the turn is sent (server/turn_commits.h): a durable commit
// is answered only once it is on the disk, and when the write or flush
// fails, every reply of the turn that claimed one of its commits answers
// the failure instead.
void end_turn() {
  // A turn with no call (the loop woke for a deadline) sweeps here; after a
  // call's own sweep this finds nothing due.
  idle_sweep_when_due();
  const int status = turn_commits().end_turn();
  metrics_end_turn();
  if (status != 0) {
    std::fprintf(stderr, "%s: the commits of one turn could not be stored: %s\n",
                 prog_name != nullptr ? prog_name : "kestrune_db_svc", db_strerror(status));
  }
  // An abandoned backup ends at the first turn after its idle time ran out;
  // an idle server wakes for that turn (idle_sweep_wait_ms).
  backup_sweep();
  metrics_http_run_when_due();
}

// The loop wakes for whichever comes first: a handle that can expire, a
// backup session's idle deadline, or a timeout of the metrics endpoint.
int64_t wake_in_ms() {
  // A durable group not yet durable is flushed by the next turn, at once
  // when that turn is idle.
  if (turn_commits().awaits_flush()) return 0;
  const int64_t sweep = idle_sweep_wait_ms();
  const int64_t metrics = metrics_on() ? metrics_http_wait_ms() : -1;
  if (sweep < 0) return metrics;
  return metrics < 0 ? sweep : std::min(sweep, metrics);
}

// Serves the metrics endpoint when the operator named an address; a
// refused address ends the start-up.
void start_metrics(RpcTransport& transport) {
  if (metrics_address == nullptr) return;
  std::string why;
  if (metrics_http_start(metrics_address, transport, &why) != 0) {
    std::fprintf(stderr, "%s: cannot serve metrics on %s: %s\n", prog_name, metrics_address, why.c_str());
    std::exit(1);
  }
}

// The operators' figures count the transport's connections; its messages
// carry the server's name.
TransportHooks service_hooks() {
  TransportHooks hooks;
  hooks.program_name = &prog_name;
  hooks.connection_opened = server_figures_note_accept;
  hooks.connections_closed = [](size_t count) { server_figures().connections_open -= count; };
  hooks.end_of_turn = end_turn;
  // An idle server still wakes when a handle can expire or a backup is
  // left idle.
  hooks.wake_in_ms = wake_in_ms;
  // A turn whose commits will be flushed waits a moment for the commits on
  // their way.
  hooks.gather_us = turn_commits_gather_us;
  // A commit's reply is encoded when it is served and held for its ticket;
  // a failed ticket's outcome replaces the status of a reply that claimed
  // success.
  hooks.ticket_settled = turn_commits_ticket_settled;
  // Connections count for their owners, and refused peers for server-stat.
  hooks.peer_changed = owners_peer_changed;
  hooks.peer_refused = note_peer_refusal;
  return hooks;
}

// The addresses of --listen, or every IPv4 address. Start-up has checked
// each text.
std::vector<sockaddr_storage> listen_socket_addresses() {
  std::vector<sockaddr_storage> addresses;
  for (const std::string& text : listen_addresses) {
    sockaddr_storage address{};
    std::string ignored;
    if (parse_listen_address(text, &address, &ignored)) addresses.push_back(address);
  }
  if (addresses.empty()) {
    sockaddr_storage any{};
    any.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&any)->sin_addr.s_addr = htonl(INADDR_ANY);
    addresses.push_back(any);
  }
  return addresses;
}

bool listens_on(const std::vector<sockaddr_storage>& addresses, int family) {
  for (const sockaddr_storage& address : addresses) {
    if (address.ss_family == family) return true;
  }
  return false;
}

// Offers TLS on the TCP port when a certificate is configured; files that
// cannot serve end the start-up with the file named.
void start_tls(RpcTransport& transport) {
  if (tls_certificate.empty()) return;
  std::string why;
  static std::unique_ptr<TlsServerContext> context = TlsServerContext::load(tls_certificate, tls_key, tls_client_ca, &why);
  if (context == nullptr) {
    std::fprintf(stderr, "%s: cannot offer TLS: %s\n", prog_name, why.c_str());
    std::exit(1);
  }
  transport.offer_tls(context.get(), tls_required);
}

// Says after the registration's own words why the port mapper refused.
[[noreturn]] void refuse_registration(const char* words) {
  std::fputs(words, stderr);
  if (port_mapper_answers()) {
    std::fprintf(stderr,
                 "\n%s: the port mapper answers but refused the registration; another user's server may hold "
                 "the program ('rpcinfo -p' lists it)\n",
                 prog_name);
  } else {
    std::fprintf(stderr,
                 "\n%s: no port mapper answers on this host; start rpcbind (e.g. 'systemctl start rpcbind' or "
                 "'rpcbind')\n",
                 prog_name);
  }
  std::exit(1);
}

}  // namespace

void run_service() {
  raise_descriptor_limit();
  // Blocked before the port mapper learns of the server: a signal from then
  // on is taken by the loop, never by the default action halfway through.
  const int signal_fd = open_termination_signals();
  const int hangup_fd = open_hangup_signal();
  withdraw_programs();
  static const ServiceProgram program{DB_SERVERPROG, DB_SERVERVERS, dispatch_request};
  // The operators' figures, on the same port: the same connection limits
  // protect both programs.
  static const ServiceProgram admin{KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, admin_dispatch_request};
  // Lives until the process ends; nothing outlives it that could reach it.
  static RpcTransport transport(program, service_limits(), service_hooks());
  if (const int status = transport.use_io_threads(static_cast<size_t>(std::max(io_threads, 0))); status != 0) {
    std::fprintf(stderr, "%s: cannot start %d I/O threads: %s\n", prog_name, io_threads, std::strerror(status));
    std::exit(1);
  }
  server_figures().io_threads = transport.io_threads();
  start_tls(transport);
  const std::vector<sockaddr_storage> addresses = listen_socket_addresses();
  size_t failed_address = 0;
  int listen_status = 0;
  if (signal_fd < 0 || transport.add_program(admin) != 0 ||
      (listen_status = transport.listen(addresses, service_port, &failed_address)) != 0 ||
      transport.stop_when_readable(signal_fd) != 0 || hangup_fd < 0 ||
      reload_access_on_hangup(transport, hangup_fd) != 0) {
    std::fputs("cannot create tcp service.", stderr);
    if (listen_status != 0) {
      std::fprintf(stderr, "\n%s: cannot listen on %s port %u: %s\n", prog_name,
                   address_text(addresses[failed_address]).c_str(), static_cast<unsigned>(service_port),
                   std::strerror(listen_status));
    }
    std::exit(1);
  }
  transport.set_admission_rules(service_admission_rules());
  replica_member_start(transport);
  const std::string local_path = open_local_socket(transport);
  start_metrics(transport);
  // Announced for the families listened on: a client of the other family
  // would be sent to a port where nobody listens.
  const bool over_ipv4 = listens_on(addresses, AF_INET);
  const bool over_ipv6 = listens_on(addresses, AF_INET6);
  if (over_ipv4 && !register_program(DB_SERVERPROG, DB_SERVERVERS, "tcp", transport.port())) {
    refuse_registration("unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp).");
  }
  if (over_ipv6 && !register_program(DB_SERVERPROG, DB_SERVERVERS, "tcp6", transport.port())) {
    withdraw_programs();
    refuse_registration("unable to register (DB_SERVERPROG, DB_SERVERVERS, tcp6).");
  }
  if ((over_ipv4 && !register_program(KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, "tcp", transport.port())) ||
      (over_ipv6 && !register_program(KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, "tcp6", transport.port()))) {
    withdraw_programs();
    std::fputs("unable to register (KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, tcp).", stderr);
    std::exit(1);
  }
  // Clients that know the path reach the socket without the port mapper,
  // so one that does not take the local netid is no reason to stop.
  if (!local_path.empty() && (!register_local_program(DB_SERVERPROG, DB_SERVERVERS, local_path) ||
                              !register_local_program(KESTRUNE_ADMIN_PROG, KESTRUNE_ADMIN_VERS, local_path)) &&
      __dbsrv_verbose) {
    std::printf("%s:  The port mapper does not list the Unix socket %s\n", prog_name, local_path.c_str());
  }
  notify_ready();
  admin_figures_mark_start();
  turn_commits().start();
  if (transport.serve() == 0) {
    transport.stop_io_threads();
    shut_down(signal_fd);
  }
  std::fputs("svc_run returned", stderr);
  std::exit(1);
}

}  // namespace kestrune
