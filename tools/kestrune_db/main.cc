// kestrune_db: a command-line client of kestrune_db_svc.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "options.h"
#include "progress.h"
#include "shell.h"
#include "tool_config.h"

// Takes the process from its arguments to its exit status. The configuration is loaded first and
// the command line parsed over it, so options given there win. Help and version end the run at
// once; otherwise the shell or a single command takes over the standard streams.
int main(int argc, char** argv) {
  using namespace kestrune::tools;
  Options base;
  std::string error;
  // This comes before the parse, so a configuration that cannot be loaded ends even --help.
  if (load_tool_config(&base, &error) != 0) {
    std::fprintf(stderr, "kestrune_db: %s\n", error.c_str());
    return kExitUsage;
  }
  Options options;
  switch (parse_options(argc, argv, base, &options, &error)) {
    case ParseResult::kHelp:
      std::fputs(usage_text(), stdout);
      return kExitOk;
    case ParseResult::kVersion:
      std::printf("%s\n", version_text().c_str());
      return kExitOk;
    case ParseResult::kUsageError:
      std::fprintf(stderr, "kestrune_db: %s\n", error.c_str());
      return kExitUsage;
    case ParseResult::kRun:
      break;
  }
  if (options.command == Command::kShell) {
    return run_shell(options, stdin, stdout, stderr, isatty(STDIN_FILENO) == 1);
  }
  bool progress =
      options.progress || progress_by_default(records_fd_of(options, STDIN_FILENO, STDOUT_FILENO), STDERR_FILENO);
  return run_command(options, stdin, stdout, stderr, progress);
}
