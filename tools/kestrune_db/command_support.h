// What every command of kestrune_db shares: its one-line error reports, the
// decoding of KEY and DATA operands, and small record helpers.
#ifndef KESTRUNE_TOOLS_COMMAND_SUPPORT_H
#define KESTRUNE_TOOLS_COMMAND_SUPPORT_H

#include <kestrune/client.h>

#include <cstdio>
#include <string>

#include "options.h"
#include "session.h"

namespace kestrune::tools {

const char* command_name(Command c);

// How a command reaches the server: on --socket when given, else through
// --host's port mapper, over TLS with --tls-ca, --tls-cert and --tls-key,
// with --timeout. Points into o, which must outlive it.
RemoteOptions remote_options(const Options& o);
// The server as messages name it: --socket's path when given, else --host.
const std::string& server_name(const Options& o);

// Writes "kestrune_db: COMMAND: text\n" to err and answers kExitFailed.
// Whatever the text quotes from the user or the database must have gone
// through quoted() first, so no raw control byte reaches a terminal.
int fail(std::FILE* err, Command c, const std::string& text);
// The same with ": " and status_text(code) after what.
int fail_code(std::FILE* err, Command c, const std::string& what, int code);

// client_strerror(code), except that KDB_CLIENT_NOSERVER says why no server
// answered (the host unknown, no port mapper, nothing registered, a refused
// connection), as this thread's last attempt to reach one found.
std::string status_text(int code);

// 'bytes' in the escaped form of escape.h, between single quotes.
std::string quoted(const std::string& bytes);

// A KEY operand as quoted() shows it, shortened to its first
// kQuotedKeyBytes bytes and "..." when longer, so that a long key refused
// does not fill the terminal.
constexpr size_t kQuotedKeyBytes = 32;
std::string quoted_key(const std::string& text);

// Which limit of the store a record broke, in the store's own words ("key
// of 600 bytes is longer than the limit of 507 bytes"), for a put, get or
// del of key (and data, for a put) in db that the server refused with
// EINVAL; empty when it broke none that the client knows: the key limit,
// the size of sorted duplicates, a fixed record length.
std::string broken_limit(Database* db, const std::string& key, const std::string* data);

// The one line for a put, get or del of key (the operand key_text) that
// failed with rc: the broken limit when there is one, else rc's text.
int fail_record(std::FILE* err, Command c, Database* db, const std::string& key_text, const std::string& key,
                const std::string* data, int rc);

// A Datum that points into bytes (which must outlive it).
Datum datum_of(const std::string& bytes);

bool is_record_number_type(int type);

// A KEY or DATA operand in the chosen encoding. False when it does not decode.
bool decode_operand(const Options& o, const std::string& text, std::string* out);
// A KEY operand: a record number for recno and queue databases.
bool decode_key(const Options& o, int db_type, const std::string& text, std::string* out);
// "bad KEY 'TEXT': why" for an operand that did not decode. Answers
// kExitUsage for one that is not in the form --hex or --escaped chose,
// kExitFailed for a key that is no record number.
int bad_operand(std::FILE* err, Command c, const Options& o, const char* which, const std::string& text,
                bool record_number);

// Closes a file we opened ourselves; standard streams stay.
struct FileCloser {
  std::FILE* f = nullptr;
  bool owned = false;
  FileCloser(std::FILE* file, bool own) : f(file), owned(own) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() {
    if (owned && f != nullptr) std::fclose(f);
  }
};

}  // namespace kestrune::tools

#endif
