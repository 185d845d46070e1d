// check_history: checks a history (history.h gives the format) of register
// operations for linearizability, or of list-append transactions for the
// anomalies of an isolation level, and says what it found.
//
//   check_history --model registers|lists [--level snapshot|serializable]
//                 [--realtime] [--step-limit N] FILE...
//
// Several files (written on several test hosts) are merged into one
// history by time. Exit status: 0 valid, 1 an anomaly was found, 2 bad usage
// or input, 3 the search reached its limit before it could decide.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "history.h"
#include "history_format.h"
#include "list_append_checker.h"
#include "register_checker.h"

namespace kestrune::histories {
namespace {

// The program reads the command line, loads the named history files into events, pairs those into
// operations, prints a summary and hands the operations to the checker for the chosen model.
// Reading and checking report failure through a non-zero return and an error text, which goes to
// stderr and ends the run with status 2. Otherwise the checker's verdict decides both the last
// line printed and the exit status. The events must outlive the summary but are freed before
// checking starts.
constexpr int kExitValid = 0;
constexpr int kExitAnomaly = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitSearchLimit = 3;
// Caps the examples printed for each anomaly name, not for the whole report; the totals still
// count every one.
constexpr size_t kExamplesPerAnomaly = 10;

// The caller picks the stream: stdout when help was asked for, stderr when the text follows a
// usage error.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: check_history --model registers|lists [--level snapshot|serializable] [--realtime]\n"
               "                     [--step-limit N] FILE...\n"
               "  --model       registers: linearizability of reads, writes and cas, key by key;\n"
               "                lists: anomalies of list-append transactions\n"
               "  --level       lists: the isolation level the store promises (default snapshot)\n"
               "  --realtime    lists: also require the order to respect real time (strict)\n"
               "  --step-limit  registers: most search steps per key (default 10000000);\n"
               "                lists: most edges the G-single search visits per component (default 100000000)\n"
               "exit status: 0 valid, 1 anomaly found, 2 bad usage or input, 3 search limit reached\n");
}

// The switch has no default, so a value outside the three verdicts falls through to status 2 and
// cannot pass for a valid history.
int exit_for(Verdict v) {
  switch (v) {
    case Verdict::kValid: return kExitValid;
    case Verdict::kInvalid: return kExitAnomaly;
    case Verdict::kUnknown: return kExitSearchLimit;
  }
  return kExitBadInput;
}

const char* verdict_text(Verdict v) {
  switch (v) {
    case Verdict::kValid: return "valid";
    case Verdict::kInvalid: return "INVALID";
    case Verdict::kUnknown: return "unknown: search limit";
  }
  return "?";
}

// Times are in nanoseconds, so dividing the span by 1e9 gives seconds: from 1000000000 to
// 3500000000 prints 2.500 s. The nemesis part is left out when there were no such events.
void print_summary(const HistorySummary& s) {
  std::printf("history: %zu operations by %zu processes on %zu keys; %zu ok, %zu fail, %zu info", s.operations,
              s.processes, s.keys, s.ok, s.fail, s.info);
  if (s.nemesis_events > 0) std::printf("; %zu nemesis events", s.nemesis_events);
  std::printf("; from %" PRId64 " to %" PRId64 " ns (%.3f s)\n", s.first_time, s.last_time,
              static_cast<double>(s.last_time - s.first_time) / 1e9);
}

// The per-key counts are only for the report; the exit status comes from the checker's overall
// verdict. Keys found valid are counted but get no line of their own.
int run_registers(const std::vector<Operation>& ops, const RegisterCheckOptions& options) {
  RegisterCheckResult result;
  std::string error;
  if (check_registers(ops, options, &result, &error) != 0) {
    std::fprintf(stderr, "check_history: %s\n", error.c_str());
    return kExitBadInput;
  }
  size_t valid = 0, invalid = 0, unknown = 0;
  uint64_t steps = 0;
  for (const auto& k : result.keys) {
    steps += k.steps;
    if (k.verdict == Verdict::kValid) ++valid;
    if (k.verdict == Verdict::kInvalid) ++invalid;
    if (k.verdict == Verdict::kUnknown) ++unknown;
  }
  std::printf("registers: %zu keys: %zu linearizable, %zu not, %zu unknown (%" PRIu64 " search steps)\n",
              result.keys.size(), valid, invalid, unknown, steps);
  for (const auto& k : result.keys)
    if (k.verdict != Verdict::kValid) std::printf("key %s: %s\n", k.key.c_str(), k.explanation.c_str());
  std::printf("verdict: %s\n", verdict_text(result.verdict));
  return exit_for(result.verdict);
}

int run_lists(const std::vector<Operation>& ops, const ListCheckOptions& options) {
  ListCheckResult result;
  std::string error;
  if (check_lists(ops, options, &result, &error) != 0) {
    std::fprintf(stderr, "check_history: %s\n", error.c_str());
    return kExitBadInput;
  }
  const char* level = options.level == IsolationLevel::kSnapshot ? "snapshot" : "serializable";
  std::printf("lists: %zu committed transactions; level %s%s\n", result.committed, level,
              options.realtime ? ", real-time order" : "");
  // Counting takes a pass of its own because the heading of each name, printed at its first
  // anomaly, already gives the total.
  std::map<std::string, size_t> count;
  for (const auto& a : result.anomalies) ++count[a.name];
  std::map<std::string, size_t> shown;
  for (const auto& a : result.anomalies) {
    // Counts from 1 within one name, so 1 prints the heading, 1 to 10 print examples, and 11
    // prints the remainder line once. With 13 anomalies of a name that line says 3 more, and the
    // twelfth and thirteenth print nothing.
    const size_t n = ++shown[a.name];
    if (n == 1)
      std::printf("%s: %zu found, %s at %s\n", a.name.c_str(), count[a.name], a.forbidden ? "forbidden" : "allowed",
                  level);
    if (n <= kExamplesPerAnomaly) std::printf("  %s\n", a.explanation.c_str());
    if (n == kExamplesPerAnomaly + 1) std::printf("  ... and %zu more\n", count[a.name] - kExamplesPerAnomaly);
  }
  if (result.search_incomplete)
    std::printf("the G-single search stopped at its limit (%" PRIu64 " edges) in some component\n",
                options.search_limit);
  std::printf("verdict: %s\n", verdict_text(result.verdict));
  return exit_for(result.verdict);
}

// Accepts a whole decimal number above zero and leaves *out untouched on failure. Zero is refused
// because run() uses it to mean that no limit was given.
bool parse_count(const char* text, uint64_t* out) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would make
  // a good number look bad.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // An empty text leaves end at text, and "12x" leaves it at the x. The minus sign needs its own
  // test because strtoull accepts it and wraps the value round to a huge positive one.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v == 0) return false;
  *out = v;
  return true;
}

int run(int argc, char** argv) {
  // With a null flag pointer, getopt_long returns the letter in the last column, which the switch
  // below matches. The all-zero row ends the table.
  static const option kOptions[] = {{"model", required_argument, nullptr, 'm'},
                                    {"level", required_argument, nullptr, 'l'},
                                    {"realtime", no_argument, nullptr, 'r'},
                                    {"step-limit", required_argument, nullptr, 's'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  std::string model;
  IsolationLevel level = IsolationLevel::kSnapshot;
  // level_given tells an explicit --level snapshot from the default, so that the registers model
  // can refuse the option even when its value changes nothing.
  bool level_given = false, realtime = false;
  uint64_t step_limit = 0;
  int c = 0;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'm': model = optarg; break;
      case 'l':
        level_given = true;
        if (std::string(optarg) == "snapshot") {
          level = IsolationLevel::kSnapshot;
        } else if (std::string(optarg) == "serializable") {
          level = IsolationLevel::kSerializable;
        } else {
          std::fprintf(stderr, "check_history: --level is snapshot or serializable, not \"%s\"\n", optarg);
          return kExitBadInput;
        }
        break;
      case 'r': realtime = true; break;
      case 's':
        if (!parse_count(optarg, &step_limit)) {
          std::fprintf(stderr, "check_history: --step-limit wants a positive integer, not \"%s\"\n", optarg);
          return kExitBadInput;
        }
        break;
      case 'h': usage(stdout); return kExitValid;
      default: usage(stderr); return kExitBadInput;
    }
  }
  if (model != "registers" && model != "lists") {
    std::fprintf(stderr, "check_history: --model registers or --model lists is required\n");
    usage(stderr);
    return kExitBadInput;
  }
  if (model == "registers" && (level_given || realtime)) {
    std::fprintf(stderr, "check_history: --level and --realtime are for --model lists (registers are always checked "
                         "for linearizability, which includes real time)\n");
    return kExitBadInput;
  }
  if (optind >= argc) {
    std::fprintf(stderr, "check_history: no history file given\n");
    usage(stderr);
    return kExitBadInput;
  }
  // After the option loop optind is the index of the first file name. The same list, in the same
  // order, goes to reading, pairing and the checker's options.
  const std::vector<std::string> files(argv + optind, argv + argc);

  std::vector<Event> events;
  std::vector<Operation> ops;
  std::string error;
  // Pairing runs only if reading succeeded, so error holds the message of the step that failed.
  if (read_history_files(files, &events, &error) != 0 || pair_operations(events, files, &ops, &error) != 0) {
    std::fprintf(stderr, "check_history: %s\n", error.c_str());
    return kExitBadInput;
  }
  print_summary(summarize(events, ops));
  // Swapping with an empty temporary releases the memory at once, where clear() would keep the
  // capacity through the check.
  std::vector<Event>().swap(events);  // the operations hold all the checkers need
  if (model == "registers") {
    RegisterCheckOptions options;
    // Without --step-limit the default set in the options type stands.
    if (step_limit != 0) options.step_limit = step_limit;
    options.file_names = files;
    return run_registers(ops, options);
  }
  ListCheckOptions options;
  options.level = level;
  options.realtime = realtime;
  // The same flag bounds a different search here: edges visited rather than steps per key.
  if (step_limit != 0) options.search_limit = step_limit;
  options.file_names = files;
  return run_lists(ops, options);
}

}  // namespace
}  // namespace kestrune::histories

int main(int argc, char** argv) { return kestrune::histories::run(argc, argv); }
