// generate_history: writes a random history of a correct store (see
// history_generator.h) to standard output, to try and to measure
// check_history on.
//
//   generate_history --model registers|lists [--operations N] [--processes N]
//                    [--keys N] [--seed N] [--info-rate R] [--fail-rate R]
//                    [--snapshot-isolation]
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "history_format.h"
#include "history_generator.h"

// Holds the whole history in memory, then writes it as one string. Returns 2 for a bad option or
// model, 1 when the final flush fails and 0 otherwise.
int main(int argc, char** argv) {
  using namespace kestrune::histories;
  // The last field is the letter the switch below handles. These letters are not short options:
  // the short option string given to getopt_long is empty. The entry of nulls ends the table, as
  // getopt_long requires.
  static const option kOptions[] = {{"model", required_argument, nullptr, 'm'},
                                    {"operations", required_argument, nullptr, 'n'},
                                    {"processes", required_argument, nullptr, 'p'},
                                    {"keys", required_argument, nullptr, 'k'},
                                    {"seed", required_argument, nullptr, 's'},
                                    {"info-rate", required_argument, nullptr, 'i'},
                                    {"fail-rate", required_argument, nullptr, 'f'},
                                    {"snapshot-isolation", no_argument, nullptr, 'S'},
                                    {nullptr, 0, nullptr, 0}};
  // An option left off the command line keeps its default from GeneratorOptions.
  GeneratorOptions options;
  std::string model;
  int c = 0;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'm': model = optarg; break;
      case 'n': options.operations = std::strtoull(optarg, nullptr, 10); break;
      case 'p': options.processes = std::strtoull(optarg, nullptr, 10); break;
      case 'k': options.keys = std::strtoull(optarg, nullptr, 10); break;
      case 's': options.seed = std::strtoull(optarg, nullptr, 10); break;
      case 'i': options.info_rate = std::strtod(optarg, nullptr); break;
      case 'f': options.fail_rate = std::strtod(optarg, nullptr); break;
      case 'S': options.snapshot_isolation = true; break;
      // getopt_long has already printed a message about the unknown option or the missing
      // argument.
      default: return 2;
    }
  }
  // model starts empty, so a command line without --model ends here too.
  if (model != "registers" && model != "lists") {
    std::fprintf(stderr,
                 "usage: generate_history --model registers|lists [--operations N] [--processes N] [--keys N]\n"
                 "                        [--seed N] [--info-rate R] [--fail-rate R] [--snapshot-isolation]\n");
    return 2;
  }
  // The check above let only two names through, so anything but registers means lists.
  const auto events = model == "registers" ? generate_register_history(options) : generate_list_history(options);
  const std::string text = format_history(events);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // stdout is buffered, so a full disk or a closed pipe may show up only at this flush.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
