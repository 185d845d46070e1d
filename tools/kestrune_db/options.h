// The command line of kestrune_db.
#ifndef KESTRUNE_TOOLS_OPTIONS_H
#define KESTRUNE_TOOLS_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::tools {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the operation failed (including: no such key)
constexpr int kExitUsage = 2;   // the command line is wrong

enum class Command { kNone, kPing, kPut, kGet, kDel, kDump, kLoad, kStat, kShell, kServerStat, kBackup, kRestore,
                     kList, kDrop, kReplicaStatus, kReplicaAdd, kReplicaRemove };

// How KEY and DATA arguments (and get's output) are written.
enum class Encoding { kLiteral, kEscaped, kHex };

struct Options {
  Command command = Command::kNone;
  std::string host = "localhost";
  // --host with several hosts (a replica set's members, separated by
  // commas): the whole list, which the leader is found among; host is then
  // the first, for the commands that ask one server.
  std::string hosts;
  std::string socket;      // --socket: the server's Unix socket, reached instead of --host's port mapper
  std::string home = "default";
  std::string db;          // file name of the database
  std::string subdb;       // database inside the file, optional
  int type = 0;            // KDB_* type for a new database; 0: btree, or the dump's type on load
  bool dup = false;        // new database: unsorted duplicates
  bool dupsort = false;    // new database: sorted duplicates
  uint32_t re_len = 0;     // new queue or fixed-length recno database: record length
  bool no_overwrite = false;
  bool raw = false;        // get: data bytes exactly, no newline
  Encoding encoding = Encoding::kLiteral;
  bool progress = false;   // progress even when standard error is not a terminal
  uint32_t timeout_ms = 0; // 0: the client's default
  uint32_t batch = 0;      // load: records per transaction; 0: the whole load in one
  std::string value_file;  // put: the DATA comes from this file ("-": standard input)
  bool force = false;      // restore: replace the home in a directory that is not empty
  uint32_t watch_seconds = 0;  // server-stat: redraw the figures every this many seconds; 0: once
  // TLS to the server (any set: over TLS): PEM files of the CA bundle the
  // server's certificate must verify against, and of this client's own
  // certificate and key.
  std::string tls_ca;
  std::string tls_certificate;
  std::string tls_key;
  std::vector<std::string> args;  // the command's operands
};

enum class ParseResult { kRun, kHelp, kVersion, kUsageError };

// Reads argv into *options, starting from the defaults above. kUsageError
// leaves a one-line reason in *error. A command line without a command word
// is a usage error, except for --help and --version.
ParseResult parse_options(int argc, char** argv, Options* options, std::string* error);
// The same over base (the tool's configuration file) instead of the
// built-in defaults.
ParseResult parse_options(int argc, char** argv, const Options& base, Options* options, std::string* error);

// The same over words (no program name in front), starting from base: the
// shell's settings. The command word is required; "shell" is refused here.
ParseResult parse_words(const std::vector<std::string>& words, const Options& base, Options* options,
                        std::string* error);

// Options only, over base (the shell's "set"): no command word, no operands.
ParseResult parse_settings(const std::vector<std::string>& words, const Options& base, Options* options,
                           std::string* error);

// The command words parse_options knows ("ping", "put", ...) and its
// options ("--host", ...), in the order of its tables, for completion.
std::vector<std::string> command_words();
std::vector<std::string> option_words();
// Whether the option (as option_words names it) takes an argument.
bool option_takes_argument(const std::string& option);

// "kestrune_db VERSION (kestrune store VERSION)", no newline.
std::string version_text();

// The text --help prints.
const char* usage_text();

}  // namespace kestrune::tools

#endif
