// What every command of kestrune_db shares: its one-line error reports, the
// decoding of KEY and DATA operands, and small record helpers.
#ifndef KESTRUNE_TOOLS_COMMAND_SUPPORT_H
#define KESTRUNE_TOOLS_COMMAND_SUPPORT_H

#include <kestrune/client.h>

#include <cstdio>
#include <string>

#include "options.h"

namespace kestrune::tools {

const char* command_name(Command c);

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

// A Datum that points into bytes (which must outlive it).
Datum datum_of(const std::string& bytes);

bool is_record_number_type(int type);

// A KEY or DATA operand in the chosen encoding. False when it does not decode.
bool decode_operand(const Options& o, const std::string& text, std::string* out);
// A KEY operand: a record number for recno and queue databases.
bool decode_key(const Options& o, int db_type, const std::string& text, std::string* out);
// "bad KEY 'TEXT': why" for an operand that did not decode.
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
