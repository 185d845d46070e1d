// kestrune_db: a command-line client of kestrune_db_svc.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace kestrune::tools;
  Options options;
  std::string error;
  switch (parse_options(argc, argv, &options, &error)) {
    case ParseResult::kHelp:
      std::fputs(usage_text(), stdout);
      return kExitOk;
    case ParseResult::kUsageError:
      std::fprintf(stderr, "kestrune_db: %s\n", error.c_str());
      return kExitUsage;
    case ParseResult::kRun:
      break;
  }
  bool progress = options.progress || isatty(STDERR_FILENO) == 1;
  return run_command(options, stdin, stdout, stderr, progress);
}
