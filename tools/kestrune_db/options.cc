#include "options.h"

#include <getopt.h>
#include <kestrune/store.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrune::tools {
namespace {

enum LongOnly {
  kOptHost = 1000,
  kOptHome,
  kOptDb,
  kOptSubdb,
  kOptType,
  kOptDup,
  kOptDupsort,
  kOptReLen,
  kOptNoOverwrite,
  kOptRaw,
  kOptHex,
  kOptEscaped,
  kOptProgress,
  kOptTimeout,
  kOptBatch,
  kOptHelp,
};

const option kLongOptions[] = {
    {"host", required_argument, nullptr, kOptHost},
    {"home", required_argument, nullptr, kOptHome},
    {"db", required_argument, nullptr, kOptDb},
    {"subdb", required_argument, nullptr, kOptSubdb},
    {"type", required_argument, nullptr, kOptType},
    {"dup", no_argument, nullptr, kOptDup},
    {"dupsort", no_argument, nullptr, kOptDupsort},
    {"re-len", required_argument, nullptr, kOptReLen},
    {"no-overwrite", no_argument, nullptr, kOptNoOverwrite},
    {"raw", no_argument, nullptr, kOptRaw},
    {"hex", no_argument, nullptr, kOptHex},
    {"escaped", no_argument, nullptr, kOptEscaped},
    {"progress", no_argument, nullptr, kOptProgress},
    {"timeout", required_argument, nullptr, kOptTimeout},
    {"batch", required_argument, nullptr, kOptBatch},
    {"help", no_argument, nullptr, kOptHelp},
    {nullptr, 0, nullptr, 0},
};

struct CommandForm {
  const char* name;
  Command command;
  size_t min_args;
  size_t max_args;
  bool needs_db;
};

const CommandForm kCommands[] = {
    {"ping", Command::kPing, 0, 0, false}, {"put", Command::kPut, 2, 2, true},
    {"get", Command::kGet, 1, 1, true},    {"del", Command::kDel, 1, 1, true},
    {"dump", Command::kDump, 0, 1, true},  {"load", Command::kLoad, 0, 1, true},
    {"stat", Command::kStat, 0, 0, true},
};

// A whole decimal number in [min, max].
bool parse_number(const char* text, unsigned long min, unsigned long max, uint32_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

const char* usage_text() {
  return "usage: kestrune_db [OPTIONS] COMMAND [ARGS]\n"
         "\n"
         "Commands:\n"
         "  ping              check that the server answers\n"
         "  put KEY DATA      store DATA under KEY (creates the database if needed)\n"
         "  get KEY           write the data stored under KEY to standard output\n"
         "  del KEY           delete KEY and its data\n"
         "  dump [FILE]       write every record to FILE (default: standard output)\n"
         "  load [FILE]       store the records of a dump read from FILE (default:\n"
         "                    standard input), creating the database if needed\n"
         "  stat              write the database's type, flags and statistics\n"
         "\n"
         "Options:\n"
         "  --host HOST       server host (default: localhost)\n"
         "  --home NAME       server home to use (default: default)\n"
         "  --db FILE         database file (required except for ping)\n"
         "  --subdb NAME      database inside FILE\n"
         "  --type TYPE       btree, hash, recno or queue, for a new database\n"
         "                    (default: btree, or the dump's type on load)\n"
         "  --dup, --dupsort  a new database keeps duplicates (unsorted, sorted)\n"
         "  --re-len N        record length of a new queue or fixed-length recno database\n"
         "  --no-overwrite    put, load: fail on a key that exists\n"
         "  --escaped         KEY and DATA (and get's output) are in the dump's escaped form\n"
         "  --hex             KEY and DATA (and get's output) are hex digits\n"
         "  --raw             get: write the data bytes exactly, without a newline\n"
         "  --progress        show progress of dump and load even when standard error\n"
         "                    is not a terminal\n"
         "  --batch N         load: records per transaction (default: 1000)\n"
         "  --timeout MS      wait at most MS milliseconds for each call (default: 30000)\n"
         "  --help            show this text\n"
         "\n"
         "Keys of recno and queue databases are record numbers (1, 2, ...). Options may\n"
         "stand anywhere; after \"--\" every word is an operand (for a KEY or DATA that\n"
         "begins with '-').\n"
         "Exit status: 0 done, 1 the operation failed (including a key not found),\n"
         "2 the command line is wrong.\n";
}

ParseResult parse_options(int argc, char** argv, Options* o, std::string* error) {
  *o = Options{};
  // getopt keeps state between calls; tests parse more than once.
  optind = 0;
  opterr = 0;
  for (;;) {
    int index = 0;
    // Options may stand before or after the command and its operands (the
    // parser moves operands to the end, in their order); "--" ends the
    // options, so that a KEY or DATA may begin with '-'.
    int c = getopt_long(argc, argv, ":", kLongOptions, &index);
    if (c == -1) break;
    const char* arg = optarg;
    switch (c) {
      case kOptHost: o->host = arg; break;
      case kOptHome: o->home = arg; break;
      case kOptDb: o->db = arg; break;
      case kOptSubdb: o->subdb = arg; break;
      case kOptType:
        if (std::strcmp(arg, "btree") == 0) o->type = KDB_BTREE;
        else if (std::strcmp(arg, "hash") == 0) o->type = KDB_HASH;
        else if (std::strcmp(arg, "recno") == 0) o->type = KDB_RECNO;
        else if (std::strcmp(arg, "queue") == 0) o->type = KDB_QUEUE;
        else {
          *error = std::string("unknown --type '") + arg + "' (btree, hash, recno or queue)";
          return ParseResult::kUsageError;
        }
        break;
      case kOptDup: o->dup = true; break;
      case kOptDupsort: o->dupsort = true; break;
      case kOptReLen:
        if (!parse_number(arg, 1, 0xffffffffUL, &o->re_len)) {
          *error = std::string("--re-len needs a positive number, not '") + arg + "'";
          return ParseResult::kUsageError;
        }
        break;
      case kOptNoOverwrite: o->no_overwrite = true; break;
      case kOptRaw: o->raw = true; break;
      case kOptHex: o->encoding = Encoding::kHex; break;
      case kOptEscaped: o->encoding = Encoding::kEscaped; break;
      case kOptProgress: o->progress = true; break;
      case kOptTimeout:
        if (!parse_number(arg, 1, 0xffffffffUL, &o->timeout_ms)) {
          *error = std::string("--timeout needs a positive number of milliseconds, not '") + arg + "'";
          return ParseResult::kUsageError;
        }
        break;
      case kOptBatch:
        if (!parse_number(arg, 1, 1000000UL, &o->batch)) {
          *error = std::string("--batch needs a number from 1 to 1000000, not '") + arg + "'";
          return ParseResult::kUsageError;
        }
        break;
      case kOptHelp: return ParseResult::kHelp;
      case ':':
        *error = std::string("option ") + argv[optind - 1] + " needs an argument";
        return ParseResult::kUsageError;
      default:
        *error = std::string("unknown option ") + (optind - 1 < argc ? argv[optind - 1] : "");
        return ParseResult::kUsageError;
    }
  }
  if (optind >= argc) {
    *error = "no command given (try --help)";
    return ParseResult::kUsageError;
  }
  const char* word = argv[optind++];
  const CommandForm* form = nullptr;
  for (const CommandForm& s : kCommands) {
    if (std::strcmp(word, s.name) == 0) form = &s;
  }
  if (form == nullptr) {
    *error = std::string("unknown command '") + word + "' (try --help)";
    return ParseResult::kUsageError;
  }
  o->command = form->command;
  for (int i = optind; i < argc; ++i) o->args.push_back(argv[i]);
  if (o->args.size() < form->min_args || o->args.size() > form->max_args) {
    *error = std::string(form->name) + ": wrong number of arguments (try --help)";
    return ParseResult::kUsageError;
  }
  if (form->needs_db && o->db.empty()) {
    *error = std::string(form->name) + ": --db FILE is required";
    return ParseResult::kUsageError;
  }
  if (o->dup && o->dupsort) {
    *error = "--dup and --dupsort exclude each other";
    return ParseResult::kUsageError;
  }
  return ParseResult::kRun;
}

}  // namespace kestrune::tools
