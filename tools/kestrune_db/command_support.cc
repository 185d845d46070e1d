/*
 * Holds what the commands share: options become connection settings, operand text becomes key and
 * data bytes, and failures become one line on err with an exit status. The reports build on one
 * another: fail_record looks for a broken limit first and otherwise goes to fail_code, which adds
 * the status text and ends in fail, where the line is written. Decoding only answers true or
 * false; the caller then asks bad_operand for the message and the status.
 */
#include "command_support.h"

#include <cerrno>
#include <cstdlib>

#include "escape.h"

namespace kestrune::tools {

namespace {

// An option left empty is passed on as a null pointer, not as "". Otherwise the pointer is into
// the option's own string, so the argument must not be a temporary.
const char* unless_empty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

RemoteOptions remote_options(const Options& o) {
  RemoteOptions remote;
  remote.host = o.host.c_str();
  remote.hosts = unless_empty(o.hosts);
  remote.socket_path = unless_empty(o.socket);
  remote.call_timeout_ms = o.timeout_ms;
  remote.tls_ca = unless_empty(o.tls_ca);
  remote.tls_certificate = unless_empty(o.tls_certificate);
  remote.tls_key = unless_empty(o.tls_key);
  return remote;
}

const std::string& server_name(const Options& o) { return o.socket.empty() ? o.host : o.socket; }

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
    case Command::kList: return "list";
    case Command::kDrop: return "drop";
    case Command::kReplicaStatus: return "replica-status";
    case Command::kReplicaAdd: return "replica-add";
    case Command::kReplicaRemove: return "replica-remove";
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
  // The reason is kept apart from the code, so another connection attempt on this thread before
  // this call could replace it.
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

std::string quoted_key(const std::string& text) {
  // The cut is made before escaping, so the limit counts raw bytes and no escape sequence is
  // split. A 40-byte key shows its first 32 bytes, with the dots outside the quotes.
  if (text.size() <= kQuotedKeyBytes) return quoted(text);
  return quoted(text.substr(0, kQuotedKeyBytes)) + "...";
}

std::string broken_limit(Database* db, const std::string& key, const std::string* data) {
  auto longer = [](const char* what, size_t size, uint32_t limit) {
    return std::string(what) + " of " + std::to_string(size) + " bytes is longer than the limit of " +
           std::to_string(limit) + " bytes";
  };
  bool numbered = is_record_number_type(db->get_type());
  // Record numbers skip this test, since decode_key makes them all four bytes long.
  if (!numbered && key.size() > KDB_MAX_KEY_BYTES) return longer("key", key.size(), KDB_MAX_KEY_BYTES);
  // A get or del passes no data, so only the key limit can apply to it.
  if (data == nullptr) return "";
  if ((db->db_flags & KDB_DUPSORT) != 0) {
    if (data->empty()) return "sorted duplicate of 0 bytes: sorted duplicates hold at least one byte";
    if (data->size() > KDB_MAX_SORTED_DUP_BYTES) {
      return longer("sorted duplicate", data->size(), KDB_MAX_SORTED_DUP_BYTES);
    }
  }
  uint32_t re_len = 0;
  int re_pad = -1;
  // The length is asked only for record-number types. A failed query or a length of 0 means there
  // is no limit to report, and a shorter record is not counted as breaking one.
  if (numbered && fixed_length_of(db, &re_len, &re_pad) == 0 && re_len != 0 && data->size() > re_len) {
    return "record of " + std::to_string(data->size()) + " bytes is longer than the fixed record length " +
           std::to_string(re_len);
  }
  return "";
}

int fail_record(std::FILE* err, Command c, Database* db, const std::string& key_text, const std::string& key,
                const std::string* data, int rc) {
  // Only EINVAL can mean a broken limit; with another code, an oversized key would be blamed for
  // an unrelated failure.
  std::string limit = rc == EINVAL ? broken_limit(db, key, data) : "";
  if (!limit.empty()) return fail(err, c, quoted_key(key_text) + ": " + limit);
  return fail_code(err, c, quoted_key(key_text), rc);
}

Datum datum_of(const std::string& bytes) {
  Datum d{};
  // The cast is needed because Datum's pointer is not const; the bytes themselves are not copied.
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
  // strtoul sets errno on overflow but does not clear it on success, so an old value would reject
  // a good number.
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // The first-character test refuses forms that strtoul accepts, such as " 5", "+5" and "-1", the
  // last of which would wrap to a huge number. "12x" fails because end stops at the x, and 0 and
  // anything above 4294967295 are out of range.
  if (text.empty() || text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || v == 0 || v > 0xffffffffUL) {
    return false;
  }
  // The key is the number's four bytes in this machine's byte order: "1" becomes 01 00 00 00 on a
  // little-endian one.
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
  fail(err, c, std::string("bad ") + which + " " + quoted(text) + ": " + operand_form(o, record_number));
  // A record number is checked against the database's type, which only the
  // server knows; a --hex or --escaped operand is wrong whatever it holds.
  return record_number ? kExitFailed : kExitUsage;
}

}  // namespace kestrune::tools
