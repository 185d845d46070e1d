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

enum class Command { kNone, kPing, kPut, kGet, kDel, kDump, kLoad, kStat };

// How KEY and DATA arguments (and get's output) are written.
enum class Encoding { kLiteral, kEscaped, kHex };

struct Options {
  Command command = Command::kNone;
  std::string host = "localhost";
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
  uint32_t batch = 1000;   // load: records per transaction
  std::vector<std::string> args;  // the command's operands
};

enum class ParseResult { kRun, kHelp, kUsageError };

// Reads argv into *options. kUsageError leaves a one-line reason in *error.
ParseResult parse_options(int argc, char** argv, Options* options, std::string* error);

// The text --help prints.
const char* usage_text();

}  // namespace kestrune::tools

#endif
