/*
 * Turns words into an Options: those of the process's command line, of one shell line, or of the
 * shell's set. The public parse functions choose a form and a base of settings and end in one
 * parse(), which copies the base, lets getopt_long write the options over it, then checks
 * combinations, finds the command and takes its operands. The tables of options and commands drive
 * that parse and also supply the word lists. getopt keeps its scan in globals, so two parses must
 * not run at the same time.
 */
#include "options.h"

#include <getopt.h>
#include <kestrune/store.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "escape.h"

namespace kestrune::tools {
namespace {

// The numbers start at 1000, above any character code, because getopt_long answers them in the
// same int as its own ':' and '?', and parse() tells them all apart in one switch.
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
  kOptValueFile,
  kOptLiteral,
  kOptForce,
  kOptWatch,
  kOptSocket,
  kOptTlsCert,
  kOptTlsKey,
  kOptTlsCa,
  kOptHelp,
  kOptVersion,
};

// The flag pointers are null, so getopt_long returns the last column itself. The closing row of
// zeros ends the table. A new option needs a number in LongOnly, a row here, a case in parse() and
// its text in usage_text().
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
    {"value-file", required_argument, nullptr, kOptValueFile},
    {"force", no_argument, nullptr, kOptForce},
    {"watch", required_argument, nullptr, kOptWatch},
    {"literal", no_argument, nullptr, kOptLiteral},
    {"socket", required_argument, nullptr, kOptSocket},
    {"tls-cert", required_argument, nullptr, kOptTlsCert},
    {"tls-key", required_argument, nullptr, kOptTlsKey},
    {"tls-ca", required_argument, nullptr, kOptTlsCa},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// Most hosts one replica-status names: more than any replica set has.
constexpr size_t kReplicaStatusHostsMax = 64;

// What parse() checks once the command word is known. min_args and max_args count the operands
// after that word, both ends included: restore has 2 and 2, so exactly FILE and DIR pass.
struct CommandForm {
  const char* name;
  Command command;
  size_t min_args;
  size_t max_args;
  bool needs_db;
};

// put admits a single operand here for the sake of --value-file, which stands in for DATA; parse()
// then settles which count fits.
const CommandForm kCommands[] = {
    {"ping", Command::kPing, 0, 0, false}, {"put", Command::kPut, 1, 2, true},
    {"get", Command::kGet, 1, 1, true},    {"del", Command::kDel, 1, 1, true},
    {"dump", Command::kDump, 0, 1, true},  {"load", Command::kLoad, 0, 1, true},
    {"stat", Command::kStat, 0, 0, true},  {"shell", Command::kShell, 0, 0, false},
    {"server-stat", Command::kServerStat, 0, 0, false},
    {"backup", Command::kBackup, 1, 1, false}, {"restore", Command::kRestore, 2, 2, false},
    {"list", Command::kList, 0, 0, false},     {"drop", Command::kDrop, 0, 0, true},
    {"replica-status", Command::kReplicaStatus, 0, kReplicaStatusHostsMax, false},
    {"replica-add", Command::kReplicaAdd, 2, 2, false},
    {"replica-remove", Command::kReplicaRemove, 1, 1, false},
};

// What a parse reads: a whole command line, a line of the shell, or the
// options of the shell's "set".
enum class Form { kCommandLine, kShellLine, kSettings };

// A whole decimal number in [min, max].
bool parse_number(const char* text, unsigned long min, unsigned long max, uint32_t* out) {
  // strtoul itself would skip leading blanks and accept a sign, turning "-1" into a huge number,
  // so the first character must be a digit. This refuses an empty text too.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // strtoul sets errno on overflow but never clears it, so an old error left there would refuse a
  // good number.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  // end points past the last digit: "10x" stops at the x and is refused. A refused number leaves
  // *out as it was. Callers keep max at or below 0xffffffff, so the cast to 32 bits loses nothing.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// A constant string, not to be freed. It is written by hand, not built from the tables, so a new
// command or option, or a changed default, has to be entered here as well.
const char* usage_text() {
  return "usage: kestrune_db [OPTIONS] COMMAND [ARGS]\n"
         "\n"
         "Commands:\n"
         "  ping              check that the server answers\n"
         "  put KEY DATA      store DATA under KEY (creates the database if needed)\n"
         "  put KEY -         the same with DATA read from standard input, byte for byte\n"
         "                    (a DATA of one '-': --hex put KEY 2d)\n"
         "  get KEY           write the data stored under KEY to standard output (to a\n"
         "                    terminal in the escaped form, unless --raw)\n"
         "  del KEY           delete KEY and its data\n"
         "  dump [FILE]       write every record to FILE (default: standard output); an\n"
         "                    existing FILE is replaced only by a complete dump\n"
         "  load [FILE]       store the records of a dump read from FILE (default:\n"
         "                    standard input), creating the database if needed; all or\n"
         "                    nothing: see --batch\n"
         "  stat              write the database's type, flags and statistics\n"
         "  server-stat       write the server's own figures: version, pid, uptime,\n"
         "                    connections, calls by procedure, live handles,\n"
         "                    transactions committed, aborted and refused by conflict,\n"
         "                    quota refusals, and each home's directory and size\n"
         "  server-stat --watch SECONDS\n"
         "                    every SECONDS, one line of calls/s, commits/s, connections\n"
         "                    and live handles, redrawn in place on a terminal; Ctrl-C\n"
         "                    ends it (status 130)\n"
         "  replica-status [HOST...]\n"
         "                    write each HOST's view of its replica set (without HOST:\n"
         "                    the --host's): its role, the term, the leader, and each\n"
         "                    member's role, applied log index and address; a server in\n"
         "                    no replica set says so\n"
         "  replica-add ID ADDRESS\n"
         "                    on the replica set's leader (--host, or found among\n"
         "                    --host's members), add member ID listening for the\n"
         "                    others at ADDRESS (HOST:PORT; its configuration says\n"
         "                    join = true): a spare, then a voter once caught up\n"
         "  replica-remove ID take member ID out of the replica set\n"
         "  backup FILE       write a consistent copy of the --home to FILE, taken from\n"
         "                    one committed snapshot while the server goes on serving\n"
         "  restore FILE DIR  check the backup FILE and make DIR a home from it, which a\n"
         "                    server can then serve (DIR absent or empty; see --force)\n"
         "  list              write the server's homes, one \"NAME<TAB>DIRECTORY\" line\n"
         "                    each: the server offers no way to list the databases of a\n"
         "                    home or of a file (stat --db FILE tells whether one exists)\n"
         "  drop              remove the database --db FILE --subdb NAME, or without\n"
         "                    --subdb every database of FILE, with all its records\n"
         "  shell             read commands line by line over one connection (type help)\n"
         "\n"
         "Options:\n"
         "  --host HOST       server host (default: localhost); for a replica set, its\n"
         "                    members separated by commas (HOST1,HOST2,HOST3): the\n"
         "                    leader among them is found and used\n"
         "  --socket PATH     reach the server on its Unix socket at PATH instead (such as\n"
         "                    /run/kestrune_db_svc/socket); the server knows you by uid\n"
         "  --home NAME       server home to use (default: default)\n"
         "  --db FILE         database file (required by put, get, del, dump, load, stat,\n"
         "                    drop)\n"
         "  --subdb NAME      database inside FILE\n"
         "  --type TYPE       btree, hash, recno or queue, for a new database\n"
         "                    (default: btree, or the dump's type on load)\n"
         "  --dup, --dupsort  a new database keeps duplicates (unsorted, sorted)\n"
         "  --re-len N        record length of a new queue or fixed-length recno database\n"
         "  --no-overwrite    put, load: fail on a key that exists\n"
         "  --escaped         KEY and DATA (and get's output) in the dump's escaped form\n"
         "  --hex             KEY and DATA (and get's output) are hex digits\n"
         "  --literal         KEY and DATA are taken as they are (the default)\n"
         "  --value-file F    put KEY: DATA is the bytes of file F (\"-\": standard input),\n"
         "                    whatever the encoding; up to 64 MiB less 4 KiB\n"
         "  --raw             get: write the data bytes exactly, without a newline, even\n"
         "                    to a terminal\n"
         "  --progress        show progress of dump, load and backup even when standard\n"
         "                    error is not a terminal (without it: whenever it is one and\n"
         "                    the records do not go to or come from that terminal)\n"
         "  --batch N         load: commit every N records instead of once at the end\n"
         "                    (for loads too large for one transaction; a failed load then\n"
         "                    keeps the batches committed before it)\n"
         "  --force           restore: replace the home in a DIR that is not empty\n"
         "  --timeout MS      wait at most MS milliseconds for each call (default: 30000)\n"
         "  --tls-ca FILE     reach the server over TLS; its certificate must verify\n"
         "                    against the CA bundle FILE and name --host\n"
         "  --tls-cert FILE   over TLS, present this client certificate (its name is the\n"
         "  --tls-key FILE    principal the server knows this client as) and its key\n"
         "  --help            show this text\n"
         "  --version         show the version of kestrune_db and of its store\n"
         "\n"
         "A load is one transaction unless --batch is given: a load that fails, meets a\n"
         "dump without its END line, or is interrupted (Ctrl-C, SIGTERM, a lost\n"
         "connection) stores nothing. The whole dump is read and checked before the\n"
         "first record is written, so both this tool and the server hold the whole\n"
         "load in memory until it commits; use --batch N for loads larger than that.\n"
         "A write refused for a conflict with another client (KDB_LOCK_DEADLOCK) is\n"
         "tried again, up to 16 times over about 20 seconds (a load or batch from its\n"
         "first record).\n"
         "\n"
         "Keys of recno and queue databases are record numbers (1, 2, ...). Options may\n"
         "stand anywhere; after \"--\" every word is an operand (for a KEY or DATA that\n"
         "begins with '-').\n"
         "Exit status: 0 done, 1 the operation failed (including a key not found),\n"
         "2 the command line is wrong (a KEY or DATA not in its --hex or --escaped\n"
         "form included), 128 + N a dump, load or backup stopped by signal N\n"
         "(130 Ctrl-C, 143 SIGTERM).\n";
}

std::vector<std::string> command_words() {
  std::vector<std::string> words;
  for (const CommandForm& c : kCommands) words.push_back(c.name);
  return words;
}

// The table's closing row has to be skipped: its name is null and cannot be added to a string.
std::vector<std::string> option_words() {
  std::vector<std::string> words;
  for (const option& o : kLongOptions) {
    if (o.name != nullptr) words.push_back(std::string("--") + o.name);
  }
  return words;
}

// Compares the whole word with the full names: "--db" answers true, "--raw" false. "--db=x"
// answers false as well, since it already carries its argument.
bool option_takes_argument(const std::string& word) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && word == std::string("--") + o.name) return o.has_arg == required_argument;
  }
  return false;
}

std::string version_text() {
  return std::string("kestrune_db ") + KESTRUNE_TOOL_VERSION + " (" + KDB_VERSION_STRING + ")";
}

namespace {

// Reads argv[1..] over base. getopt keeps state between calls: tests and the
// shell parse more than once.
ParseResult parse(int argc, char** argv, const Options& base, Form form_kind, Options* o, std::string* error) {
  *o = base;
  // The command and operands in base belong to an earlier parse and must not be taken for this
  // one's. For set the command stays kNone.
  o->command = Command::kNone;
  o->args.clear();
  if (form_kind != Form::kSettings) {
    // Settings of one command line never carry over to the next.
    o->value_file.clear();
    o->force = false;
  }
  // Zero, rather than the usual 1, makes glibc's getopt start over completely, including its
  // position inside a word.
  optind = 0;
  // Keeps getopt from printing messages of its own; the text goes to the caller in *error.
  opterr = 0;
  bool version = false;
  for (;;) {
    int index = 0;
    // Options may stand before or after the command and its operands (the
    // parser moves operands to the end, in their order); "--" ends the
    // options, so that a KEY or DATA may begin with '-'.
    int c = getopt_long(argc, argv, ":", kLongOptions, &index);
    if (c == -1) break;
    // Null for an option declared without an argument, so a case may read it only if its row says
    // required_argument.
    const char* arg = optarg;
    switch (c) {
      // "a,b,c" gives hosts "a,b,c" and host "a". A plain "a" gives host "a" and empties hosts, so
      // that a list from base does not outlive a single --host.
      case kOptHost:
        o->host = arg;
        o->hosts.clear();
        if (std::strchr(arg, ',') != nullptr) {
          o->hosts = arg;
          o->host = o->hosts.substr(0, o->hosts.find(','));
        }
        break;
      case kOptSocket: o->socket = arg; break;
      case kOptTlsCert: o->tls_certificate = arg; break;
      case kOptTlsKey: o->tls_key = arg; break;
      case kOptTlsCa: o->tls_ca = arg; break;
      case kOptHome: o->home = arg; break;
      case kOptDb: o->db = arg; break;
      case kOptSubdb: o->subdb = arg; break;
      case kOptType:
        if (std::strcmp(arg, "btree") == 0) o->type = KDB_BTREE;
        else if (std::strcmp(arg, "hash") == 0) o->type = KDB_HASH;
        else if (std::strcmp(arg, "recno") == 0) o->type = KDB_RECNO;
        else if (std::strcmp(arg, "queue") == 0) o->type = KDB_QUEUE;
        else {
          *error = "unknown --type '" + escape_bytes(arg) + "' (btree, hash, recno or queue)";
          return ParseResult::kUsageError;
        }
        break;
      case kOptDup: o->dup = true; break;
      case kOptDupsort: o->dupsort = true; break;
      // Zero is refused because the field uses it for "not given": run_load then takes the record
      // length from the dump's header.
      case kOptReLen:
        if (!parse_number(arg, 1, 0xffffffffUL, &o->re_len)) {
          *error = "--re-len needs a positive number, not '" + escape_bytes(arg) + "'";
          return ParseResult::kUsageError;
        }
        break;
      case kOptNoOverwrite: o->no_overwrite = true; break;
      case kOptRaw: o->raw = true; break;
      // The three encodings share one field, so the last one given wins, and --literal can undo a
      // --hex that came with base.
      case kOptHex: o->encoding = Encoding::kHex; break;
      case kOptEscaped: o->encoding = Encoding::kEscaped; break;
      case kOptLiteral: o->encoding = Encoding::kLiteral; break;
      case kOptProgress: o->progress = true; break;
      case kOptTimeout:
        if (!parse_number(arg, 1, 0xffffffffUL, &o->timeout_ms)) {
          *error = "--timeout needs a positive number of milliseconds, not '" + escape_bytes(arg) + "'";
          return ParseResult::kUsageError;
        }
        break;
      // Zero is refused because run_load reads a batch of 0 as one transaction for the whole dump.
      // The upper limit also bounds how many records a batched load gathers in memory at a time.
      case kOptBatch:
        if (!parse_number(arg, 1, 1000000UL, &o->batch)) {
          *error = "--batch needs a number from 1 to 1000000, not '" + escape_bytes(arg) + "'";
          return ParseResult::kUsageError;
        }
        break;
      case kOptValueFile:
        // An empty value_file means that the option was not given, and the checks below rely on
        // that.
        if (*arg == '\0') {
          *error = "--value-file needs a file name (or - for standard input)";
          return ParseResult::kUsageError;
        }
        o->value_file = arg;
        break;
      case kOptForce: o->force = true; break;
      case kOptWatch:
        if (!parse_number(arg, 1, 86400UL, &o->watch_seconds)) {
          *error = "--watch needs a number of seconds from 1 to 86400, not '" + escape_bytes(arg) + "'";
          return ParseResult::kUsageError;
        }
        break;
      case kOptHelp: return ParseResult::kHelp;
      // Only noted here, so the scan goes on: a later --help still wins and a later bad option is
      // still an error.
      case kOptVersion: version = true; break;
      // The leading ':' in the option string makes getopt_long answer ':' for a missing argument
      // instead of '?'. An argument can be missing only at the end of the words, so argv[optind -
      // 1] is the option itself.
      case ':':
        *error = "option " + escape_bytes(argv[optind - 1]) + " needs an argument";
        return ParseResult::kUsageError;
      // Reached for '?': an unknown name, a shortened one that fits several options, such as
      // --tls, or an argument given to an option that takes none, as in --raw=1.
      default:
        *error = "unknown option " + escape_bytes(optind - 1 < argc ? argv[optind - 1] : "");
        return ParseResult::kUsageError;
    }
  }
  // Stands before the checks that follow, so --version needs no command.
  if (version && form_kind == Form::kCommandLine) return ParseResult::kVersion;
  if (version) {
    *error = "--version is a command-line option";
    return ParseResult::kUsageError;
  }
  // Tests the merged settings, not just the words given: a --dup in base and a --dupsort here
  // clash too, as no option takes either flag back.
  if (o->dup && o->dupsort) {
    *error = "--dup and --dupsort exclude each other";
    return ParseResult::kUsageError;
  }
  if (form_kind == Form::kSettings) {
    // A shell line clears value_file and force before it reads its own options, so keeping either
    // in the session would have no effect; both are refused instead of being ignored.
    if (!o->value_file.empty()) {
      *error = "--value-file holds for one put line, not for the session";
      return ParseResult::kUsageError;
    }
    if (o->force) {
      *error = "--force holds for one restore line, not for the session";
      return ParseResult::kUsageError;
    }
    // watch_seconds is not cleared at the start of a shell line, so a value kept in the session
    // would make later lines fail the --watch check below.
    if (o->watch_seconds != 0) {
      *error = "--watch is a command-line option";
      return ParseResult::kUsageError;
    }
    if (optind < argc) {
      *error = "set takes options only, not '" + escape_bytes(argv[optind]) + "'";
      return ParseResult::kUsageError;
    }
    return ParseResult::kRun;
  }
  if (optind >= argc) {
    *error = "no command given (try --help)";
    return ParseResult::kUsageError;
  }
  // The first operand is the command wherever the options stood: "--raw get k" and "get --raw k"
  // both give get with the operand k.
  const char* word = argv[optind++];
  const CommandForm* form = nullptr;
  for (const CommandForm& s : kCommands) {
    if (std::strcmp(word, s.name) == 0) form = &s;
  }
  // shell typed inside the shell counts as unknown, so shells do not nest.
  if (form == nullptr || (form->command == Command::kShell && form_kind == Form::kShellLine)) {
    *error = "unknown command '" + escape_bytes(word) + "' (try --help)";
    return ParseResult::kUsageError;
  }
  o->command = form->command;
  // args holds copies, so it stays valid after argv is gone; parse_word_list() depends on that,
  // since its words die when it returns.
  for (int i = optind; i < argc; ++i) o->args.push_back(argv[i]);
  if (o->args.size() < form->min_args || o->args.size() > form->max_args) {
    *error = std::string(form->name) + ": wrong number of arguments (try --help)";
    return ParseResult::kUsageError;
  }
  if (o->command == Command::kPut) {
    // put KEY DATA, put KEY - or put KEY --value-file F: DATA from exactly one place.
    bool from_file = !o->value_file.empty();
    // Refuses when both sides are true or both false. "put k v" has two operands and no file, "put
    // k --value-file f" one operand and a file: both go on. "put k v --value-file f" names two
    // sources, "put k" none.
    if ((o->args.size() == 2) == from_file) {
      *error = from_file ? "put: DATA and --value-file exclude each other"
                         : "put: wrong number of arguments (try --help)";
      return ParseResult::kUsageError;
    }
    // Gives "put k -" the same Options as "put k --value-file -", with k alone in args. It follows
    // the test above so that "put k - --value-file f" is refused there instead of losing f.
    if (o->args.size() == 2 && o->args[1] == "-") {
      o->value_file = "-";
      o->args.pop_back();
    }
  }
  // "get k --watch 5" gets the first message, "server-stat --watch 5" on a shell line the second.
  if (o->watch_seconds != 0 && (o->command != Command::kServerStat || form_kind != Form::kCommandLine)) {
    *error = o->command != Command::kServerStat ? "--watch holds for server-stat only"
                                                : "--watch is a command-line option";
    return ParseResult::kUsageError;
  }
  // db may have come from base, so whether it is missing is known only after the merge.
  if (form->needs_db && o->db.empty()) {
    *error = std::string(form->name) + ": --db FILE is required";
    return ParseResult::kUsageError;
  }
  return ParseResult::kRun;
}

// getopt wants a program name in front and writable words.
ParseResult parse_word_list(const std::vector<std::string>& words, const Options& base, Form form, Options* o,
                            std::string* error) {
  // The scan skips argv[0], so without a name in front the first real word would be lost.
  std::vector<std::string> storage{"kestrune_db"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  // The pointers lead into storage, which must therefore have its final size before this loop and
  // live until parse() returns. getopt_long reorders argv, not storage.
  for (std::string& w : storage) argv.push_back(w.data());
  argv.push_back(nullptr);
  return parse(static_cast<int>(storage.size()), argv.data(), base, form, o, error);
}

}  // namespace

// Starts from the defaults of Options, with no configuration underneath.
ParseResult parse_options(int argc, char** argv, Options* o, std::string* error) {
  return parse(argc, argv, Options{}, Form::kCommandLine, o, error);
}

// main() comes in here with the tool's configuration as base.
ParseResult parse_options(int argc, char** argv, const Options& base, Options* o, std::string* error) {
  return parse(argc, argv, base, Form::kCommandLine, o, error);
}

// Options on a shell line hold for that line alone as far as this call goes: base is only read,
// and the merged result goes to *o.
ParseResult parse_words(const std::vector<std::string>& words, const Options& base, Options* o, std::string* error) {
  return parse_word_list(words, base, Form::kShellLine, o, error);
}

// Builds the settings that a set leaves behind. *o is written over before the words are checked,
// so after a usage error it may hold part of the changes; a caller that wants to keep its settings
// then must pass a separate object.
ParseResult parse_settings(const std::vector<std::string>& words, const Options& base, Options* o,
                           std::string* error) {
  return parse_word_list(words, base, Form::kSettings, o, error);
}

}  // namespace kestrune::tools
