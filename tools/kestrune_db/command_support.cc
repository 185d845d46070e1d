#include "command_support.h"

#include <cerrno>
#include <cstdlib>

#include "escape.h"

namespace kestrune::tools {

const char* command_name(Command c) {
  switch (c) {
    case Command::kPing: return "ping";
    case Command::kPut: return "put";
    case Command::kGet: return "get";
    case Command::kDel: return "del";
    case Command::kDump: return "dump";
    case Command::kLoad: return "load";
    case Command::kStat: return "stat";
    case Command::kShell: return "shell";
    case Command::kServerStat: return "server-stat";
    case Command::kBackup: return "backup";
    case Command::kRestore: return "restore";
    default: return "?";
  }
}

int fail(std::FILE* err, Command c, const std::string& text) {
  std::fprintf(err, "kestrune_db: %s: %s\n", command_name(c), text.c_str());
  std::fflush(err);
  return kExitFailed;
}

int fail_code(std::FILE* err, Command c, const std::string& what, int code) {
  return fail(err, c, what + ": " + status_text(code));
}

std::string status_text(int code) {
  if (code != KDB_CLIENT_NOSERVER) return client_strerror(code);
  return std::string("KDB_CLIENT_NOSERVER: ") + noserver_reason_text(last_noserver_reason());
}

std::string quoted(const std::string& bytes) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "'" + string.
  std::string out(1, '\'');
  out += escape_bytes(bytes);
  out += '\'';
  return out;
}

Datum datum_of(const std::string& bytes) {
  Datum d{};
  d.data = const_cast<char*>(bytes.data());
  d.size = static_cast<uint32_t>(bytes.size());
  return d;
}

bool is_record_number_type(int type) { return type == KDB_RECNO || type == KDB_QUEUE; }

bool decode_operand(const Options& o, const std::string& text, std::string* out) {
  switch (o.encoding) {
    case Encoding::kHex: return from_hex(text, out);
    case Encoding::kEscaped: return unescape_bytes(text, out);
    default: *out = text; return true;
  }
}

bool decode_key(const Options& o, int db_type, const std::string& text, std::string* out) {
  if (!is_record_number_type(db_type)) return decode_operand(o, text, out);
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || v == 0 || v > 0xffffffffUL) {
    return false;
  }
  uint32_t recno = static_cast<uint32_t>(v);
  out->assign(reinterpret_cast<const char*>(&recno), sizeof recno);
  return true;
}

namespace {

// Why an operand did not decode, in the terms of the option that chose its
// form.
std::string operand_form(const Options& o, bool record_number) {
  if (record_number) return "a record number (1, 2, ...) is expected";
  switch (o.encoding) {
    case Encoding::kHex: return "--hex expects two hex digits per byte";
    case Encoding::kEscaped: return "--escaped expects printable bytes, \\\\ and \\xHH";
    default: return "not readable";
  }
}

}  // namespace

int bad_operand(std::FILE* err, Command c, const Options& o, const char* which, const std::string& text,
                bool record_number) {
  return fail(err, c, std::string("bad ") + which + " " + quoted(text) + ": " + operand_form(o, record_number));
}

}  // namespace kestrune::tools
