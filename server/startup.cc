#include "server/startup.h"

#include <getopt.h>
#include <kestrune/internal/compat.h>
#include <kestrune/store.h>
#include <getopt.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "handles/handle_table.h"
#include "platform/runtime_leaks.h"
#include "platform/settings.h"
#include "rpc_records.h"
#include "server/access_file.h"
#include "server/homes.h"
#include "server/journal_priorities.h"
#include "server/log_file.h"
#include "server/option_values.h"
#include "server/run_service.h"
#include "server/replica_member.h"
#include "server/server_config.h"
#include "server/service_mode.h"
#include "transport/io_thread_count.h"

namespace kestrune {
namespace {

// The name the log file gives the server, whatever argv[0] says.
constexpr const char* kServerName = "kestrune_db_svc";

// The short options, every one as it ever was, and -c.
constexpr const char* kShortOptions = "h:I:L:t:T:Vvc:";

// Long options without a letter of their own.
enum LongOnly : int { kHelp = 256, kVersion, kPort, kListen, kMapCeiling, kMetrics, kSocket, kServeRemoteAnonymous,
                      kAccess, kTlsCert, kTlsKey, kTlsCa, kIoThreads };

const option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"config", required_argument, nullptr, 'c'},
    {"port", required_argument, nullptr, kPort},
    {"listen", required_argument, nullptr, kListen},
    {"map-ceiling", required_argument, nullptr, kMapCeiling},
    {"metrics", required_argument, nullptr, kMetrics},
    {"socket", required_argument, nullptr, kSocket},
    {"serve-remote-anonymous", no_argument, nullptr, kServeRemoteAnonymous},
    {"access", required_argument, nullptr, kAccess},
    {"tls-cert", required_argument, nullptr, kTlsCert},
    {"tls-key", required_argument, nullptr, kTlsKey},
    {"tls-ca", required_argument, nullptr, kTlsCa},
    {"io-threads", required_argument, nullptr, kIoThreads},
    {nullptr, 0, nullptr, 0},
};

// What must be known before the options take effect.
struct EarlyOptions {
  bool help = false;
  bool version = false;
  bool verbose = false;    // -v anywhere
  const char* config = nullptr;  // the last -c
};

// One quiet pass over the options; a malformed command line is left for
// the real pass to report.
EarlyOptions scan_early_options(int argc, char** argv) {
  EarlyOptions early;
  opterr = 0;
  int option;
  while ((option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    if (option == kHelp) early.help = true;
    if (option == kVersion) early.version = true;
    if (option == 'v') early.verbose = true;
    if (option == 'c') early.config = optarg;
  }
  opterr = 1;
  optind = 0;  // the next getopt_long starts afresh
  return early;
}

[[noreturn]] void print_help(const char* progname) {
  std::printf(
      "usage: %s [-Vv] [-h home] [-I idletimeout] [-L logfile] [-t def_timeout] [-T maxtimeout]\n"
      "       [-c file] [--port N] [--listen ADDRESS]... [--map-ceiling SIZE] [--metrics ADDRESS:PORT]\n"
      "       [--socket PATH|none] [--serve-remote-anonymous] [--io-threads N]\n"
      "Serves kestrune databases over ONC RPC (program 351457 version 1, TCP).\n"
      "\n"
      "  -h HOME                 serve the environment home HOME (repeatable)\n"
      "  -I SECONDS              close an environment idle for longer (default 86400)\n"
      "  -L FILE                 write the process id and start time to FILE\n"
      "  -t SECONDS              timeout where a client asks for none (default 300, at most -T)\n"
      "  -T SECONDS              upper bound of every timeout a client asks for (default 1200)\n"
      "  -v                      verbose: report homes, recovery, readiness and time-outs\n"
      "  -V                      print the store's version and exit\n"
      "  -c, --config FILE       read settings from the TOML file FILE; options given here override it\n"
      "      --port N            listen on TCP port N (default 0: the system picks one)\n"
      "      --listen ADDRESS    listen on this IPv4 or IPv6 address (repeatable; default every IPv4 address)\n"
      "      --map-ceiling SIZE  largest map of each home, such as 64G (default 0: no ceiling)\n"
      "      --metrics ADDRESS:PORT  serve metrics there, such as 127.0.0.1:9464 (default off)\n"
      "      --socket PATH       serve local clients on the Unix socket PATH, none for no socket\n"
      "                          (default /run/kestrune_db_svc/socket)\n"
      "      --serve-remote-anonymous  serve plain TCP clients of other hosts too; without TLS or an\n"
      "                          access file only loopback and the Unix socket are served\n"
      "      --access FILE       serve the principals FILE grants rights, with those rights (default: every right)\n"
      "      --tls-cert FILE     offer RPC over TLS with this PEM certificate (plain TCP calls are then refused)\n"
      "      --tls-key FILE      the PEM private key of --tls-cert\n"
      "      --tls-ca FILE       clients must present a certificate that verifies against this CA bundle\n"
      "      --io-threads N      threads that read, write and run TLS for the sockets (0: none; default\n"
      "                          4 on 8 usable CPUs or more, 2 on 4 to 7, else 0)\n"
      "      --help              print this help and exit\n"
      "      --version           print the server's and the store's versions and exit\n"
      "\n"
      "A bad number for -t, -T or -I is reported and the setting keeps its value.\n",
      progname);
  std::exit(0);
}

[[noreturn]] void print_versions() {
  std::printf("kestrune_db_svc %s\n%s\n", KESTRUNE_SERVER_VERSION, db_version(nullptr, nullptr, nullptr));
  std::exit(0);
}

// Ends the process with status 1 after "PROGNAME: OPTION: reason".
[[noreturn]] void refuse_option(const char* name, const std::string& reason) {
  std::fprintf(stderr, "%s: %s: %s\n", prog_name, name, reason.c_str());
  std::exit(1);
}

void take_listen_address(const char* text) {
  sockaddr_storage address{};
  std::string reason;
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.StringChecker): text is --listen's optarg, which getopt_long sets
  if (!parse_listen_address(text, &address, &reason)) refuse_option("--listen", reason);
  listen_addresses.emplace_back(text);
}

// The configuration file's [[grant]] tables, when it has some.
std::shared_ptr<AccessRules> configured_grants;
// The configuration file said whether TLS is required.
bool tls_required_given = false;

// The file's settings, applied before the command line's. -v given
// anywhere on the command line is on for the file's homes already.
void apply_config_file(const char* path, bool verbose_later) {
  static ServerConfig config;  // its texts are the settings' from now on
  std::string error;
  if (read_server_config(path, &config, &error) != 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  const int file_verbose = config.verbose.value_or(false) ? 1 : 0;
  __dbsrv_verbose = file_verbose | (verbose_later ? 1 : 0);
  for (const ConfiguredHome& home : config.homes) {
    if (register_home(home.path.c_str()) == 0) home_list_head()->map_ceiling = home.map_ceiling;
  }
  __dbsrv_verbose = file_verbose;
  if (config.timeout) def_timeout = *config.timeout;
  if (config.max_timeout) maxtimeout = *config.max_timeout;
  if (config.idle_timeout) idletimeout = *config.idle_timeout;
  if (config.log_file) logfile = config.log_file->c_str();
  if (config.port) service_port = *config.port;
  if (config.listen) listen_addresses = *config.listen;
  if (config.map_ceiling) map_ceiling = *config.map_ceiling;
  if (config.metrics) metrics_address = config.metrics->c_str();
  if (config.socket) local_socket_path = *config.socket;
  if (config.serve_remote_anonymous) serve_remote_anonymous = *config.serve_remote_anonymous;
  if (config.io_threads) io_threads = *config.io_threads;
  if (config.access_file) access_file = *config.access_file;
  if (config.grants) configured_grants = access_rules_from(*config.grants);
  if (config.tls_certificate) tls_certificate = *config.tls_certificate;
  if (config.tls_key) tls_key = *config.tls_key;
  if (config.tls_client_ca) tls_client_ca = *config.tls_client_ca;
  if (config.tls_required) tls_required = *config.tls_required;
  if (config.replication) replica_member_configure(*config.replication);
  tls_required_given = config.tls_required.has_value();
}

// TLS takes a certificate and its key together; with a certificate, plain
// TCP calls are refused unless the configuration file says otherwise.
void settle_tls_settings() {
  if (tls_certificate.empty() != tls_key.empty()) {
    refuse_option(tls_certificate.empty() ? "--tls-key" : "--tls-cert",
                  "TLS needs both a certificate (--tls-cert, or certificate in [tls]) and its key (--tls-key, or key "
                  "in [tls])");
  }
  if (tls_certificate.empty() && !tls_client_ca.empty()) {
    refuse_option("--tls-ca",
                  "client certificates are checked only over TLS: give a certificate and its key too (--tls-cert and "
                  "--tls-key, or certificate and key in [tls])");
  }
  if (!tls_certificate.empty() && !tls_required_given) tls_required = true;
  if (tls_certificate.empty()) tls_required = false;
}

// Ends the process when a server of this program already answers here.
void refuse_when_running() {
  RuntimeLeaksIgnored runtime_leaks;
  CLIENT* client = clnt_create("localhost", DB_SERVERPROG, DB_SERVERVERS, "tcp");
  // A server that listens on IPv6 alone is found at the IPv6 loopback
  // address only (localhost may name just 127.0.0.1).
  if (client == nullptr) client = clnt_create("::1", DB_SERVERPROG, DB_SERVERVERS, "tcp");
  if (client != nullptr) {
    std::fputs("DB server already running.\n", stderr);
    clnt_destroy(client);
    std::exit(1);
  }
}

// Parses a number of seconds into `setting`; a bad text leaves it as it was
// (the parser says why on standard error).
void parse_seconds(const char* text, int32_t* setting) {
  long value = *setting;
  (void)__db_getlong(nullptr, prog_name, text, 1, INT32_MAX, &value);
  *setting = static_cast<int32_t>(value);
}

}  // namespace

void print_usage(const char* progname) {
  std::fprintf(stderr, "usage: %s %s\n\t%s\n", progname, "[-Vv] [-h home]",
               "[-I idletimeout] [-L logfile] [-t def_timeout] [-T maxtimeout]");
  std::exit(1);
}

void server_main(int argc, char** argv) {
  // Output redirected to a file would otherwise sit in the buffer for hours,
  // and be lost when the server is killed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  homes_reset();
  prog_name = argv[0];
  mark_priorities_for_journal();
  // Help and the versions answer also while a server runs.
  const EarlyOptions early = scan_early_options(argc, argv);
  if (early.help) print_help(prog_name);
  if (early.version) print_versions();
  refuse_when_running();
  if (early.config != nullptr) apply_config_file(early.config, early.verbose);

  // The listen addresses of the command line replace the file's.
  bool listen_given = false;
  int option;
  while ((option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'h':
        (void)register_home(optarg);
        break;
      case 'I':
        parse_seconds(optarg, &idletimeout);
        break;
      case 'L':
        logfile = optarg;
        break;
      case 't':
        parse_seconds(optarg, &def_timeout);
        break;
      case 'T':
        parse_seconds(optarg, &maxtimeout);
        break;
      case 'V':
        std::printf("%s\n", db_version(nullptr, nullptr, nullptr));
        std::exit(0);
      case 'v':
        __dbsrv_verbose = 1;
        break;
      case 'c':
        break;  // read before the other options
      case kHelp:
        print_help(prog_name);
      case kVersion:
        print_versions();
      case kPort:
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.StringChecker): getopt_long sets optarg for every option that takes an argument
        if (std::string reason; !parse_port(optarg, &service_port, &reason)) refuse_option("--port", reason);
        break;
      case kListen:
        if (!listen_given) listen_addresses.clear();
        listen_given = true;
        take_listen_address(optarg);
        break;
      case kMapCeiling:
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.StringChecker): getopt_long sets optarg for every option that takes an argument
        if (std::string reason; !parse_size(optarg, &map_ceiling, &reason) || !check_map_ceiling(map_ceiling, &reason)) {
          refuse_option("--map-ceiling", reason);
        }
        break;
      case kMetrics:
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.StringChecker): getopt_long sets optarg for every option that takes an argument
        if (std::string reason; !check_endpoint(optarg, &reason)) refuse_option("--metrics", reason);
        metrics_address = optarg;
        break;
      case kSocket:
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.StringChecker): getopt_long sets optarg for every option that takes an argument
        if (std::string reason; !parse_socket_path(optarg, &local_socket_path, &reason)) refuse_option("--socket", reason);
        break;
      case kServeRemoteAnonymous:
        serve_remote_anonymous = true;
        break;
      case kAccess:
        access_file = optarg;
        break;
      case kTlsCert:
        tls_certificate = optarg;
        break;
      case kTlsKey:
        tls_key = optarg;
        break;
      case kTlsCa:
        tls_client_ca = optarg;
        break;
      case kIoThreads:
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.StringChecker): getopt_long sets optarg for every option that takes an argument
        if (std::string reason; !parse_io_threads(optarg, &io_threads, &reason)) refuse_option("--io-threads", reason);
        break;
      default:
        print_usage(prog_name);
    }
  }

  if (def_timeout > maxtimeout) def_timeout = maxtimeout;
  if (io_threads < 0) io_threads = static_cast<int32_t>(default_io_threads(usable_cpus()));
  settle_tls_settings();
  handle_table_reset();
  std::signal(SIGPIPE, SIG_IGN);
  if (logfile != nullptr && write_log_file(kServerName, logfile) != 0) std::exit(1);
  if (std::string error; install_configured_access(configured_grants, &error) != 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  if (recover_homes(prog_name) != 0) std::exit(1);
  if (__dbsrv_verbose && io_threads == 0) {
    std::printf("%s:  Sockets served by the executing thread (no I/O threads)\n", prog_name);
  } else if (__dbsrv_verbose) {
    std::printf("%s:  Sockets served by %d I/O threads\n", prog_name, io_threads);
  }
  if (__dbsrv_verbose) std::printf("%s%s:  Ready to receive requests\n", service_mode_lines().c_str(), prog_name);
  run_service();
}

}  // namespace kestrune
