#include "server/startup.h"

#include <getopt.h>
#include <kestrune/store.h>
#include <rpc/rpc.h>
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
#include "server/size_option.h"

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

// Long options, past the end of every short one.
constexpr int kMapCeilingOption = 256;
constexpr int kMetricsOption = 257;
const struct option kLongOptions[] = {
    {"map-ceiling", required_argument, nullptr, kMapCeilingOption},
    {"metrics", required_argument, nullptr, kMetricsOption},
    {nullptr, 0, nullptr, 0},
};

// --map-ceiling SIZE: how large any home's data may grow. A bad value ends
// the process, since serving with a limit other than the one asked for
// would surprise the operator later.
void parse_map_ceiling(const char* text) {
  constexpr uint64_t kLeast = uint64_t{1} << 20;
  uint64_t bytes = 0;
  if (parse_size(text, &bytes) != 0 || (bytes != 0 && bytes < kLeast)) {
    std::fprintf(stderr, "%s: --map-ceiling %s: expected a size of at least 1M in bytes, or with K, M, G or T\n",
                 prog_name, text);
    std::exit(1);
  }
  map_ceiling = bytes;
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

  int option;
  while ((option = getopt_long(argc, argv, "h:I:L:t:T:Vv", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case kMapCeilingOption:
        parse_map_ceiling(optarg);
        break;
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
