#include "server/startup.h"

#include <kestrune/store.h>
#include <rpc/rpc.h>
#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "handles/handle_table.h"
#include "platform/runtime_leaks.h"
#include "platform/settings.h"
#include "rpc_records.h"
#include "server/homes.h"
#include "server/log_file.h"
#include "server/run_service.h"

namespace kestrune {
namespace {

// The name the log file gives the server, whatever argv[0] says.
constexpr const char* kServerName = "kestrune_db_svc";

// Ends the process when a server of this program already answers here.
void refuse_when_running() {
  RuntimeLeaksIgnored runtime_leaks;
  CLIENT* client = clnt_create("localhost", DB_SERVERPROG, DB_SERVERVERS, "tcp");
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
  refuse_when_running();

  // Long options have no short form; their values lie beyond any char.
  constexpr int kMetricsOption = 256;
  static const struct option kLongOptions[] = {{"metrics", required_argument, nullptr, kMetricsOption},
                                               {nullptr, 0, nullptr, 0}};
  int option;
  while ((option = getopt_long(argc, argv, "h:I:L:t:T:Vv", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case kMetricsOption:
        metrics_address = optarg;
        break;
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
      default:
        print_usage(prog_name);
    }
  }

  if (def_timeout > maxtimeout) def_timeout = maxtimeout;
  handle_table_reset();
  std::signal(SIGPIPE, SIG_IGN);
  if (logfile != nullptr && write_log_file(kServerName, logfile) != 0) std::exit(1);
  if (recover_homes(prog_name) != 0) std::exit(1);
  if (__dbsrv_verbose) std::printf("%s:  Ready to receive requests\n", prog_name);
  run_service();
}

}  // namespace kestrune
