/*
 * Turns a dump's header and records into text lines and parses such lines back. The writing
 * functions keep no state and return strings for the caller to write out. The reading side shares
 * one stream and one line counter across its calls, so read_header must first consume everything
 * up to DATA, and next is then called until it returns something other than 1. The caller passes
 * record_numbers on both sides, and it must suit the database type, since it decides whether a key
 * is decimal text or escaped bytes.
 */
#include "dump_format.h"

#include <kestrune/store.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "escape.h"

namespace kestrune::tools {
namespace {

std::string at_line(unsigned long n, const std::string& what) { return "line " + std::to_string(n) + ": " + what; }

// A header value: decimal, or hex with 0x; nothing else on the line.
bool parse_header_number(const std::string& value, unsigned long limit, unsigned long* out) {
  // strtoul would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  if (value.empty() || value[0] < '0' || value[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(value.c_str(), &end, 0);
  // Overflow shows only in errno, which is why it is cleared before the call. The limit keeps the
  // callers' narrowing casts lossless.
  if (errno != 0 || *end != '\0' || v > limit) return false;
  *out = v;
  return true;
}

}  // namespace

const char* type_name(int type) {
  switch (type) {
    case KDB_BTREE: return "btree";
    case KDB_HASH: return "hash";
    case KDB_RECNO: return "recno";
    case KDB_QUEUE: return "queue";
    default: return nullptr;
  }
}

int type_from_name(const std::string& name) {
  // Each code listed here needs a case in type_name, because comparing a string with a null
  // pointer is undefined.
  for (int t : {KDB_BTREE, KDB_HASH, KDB_RECNO, KDB_QUEUE}) {
    if (name == type_name(t)) return t;
  }
  return 0;
}

std::string format_header(const DumpHeader& header) {
  std::string out = std::string(kDumpMagic) + "\n";
  // An unknown code writes no type line, so a reader is left with type 0.
  if (const char* name = type_name(header.type); name != nullptr) out += std::string("type=") + name + "\n";
  char flags[32];
  std::snprintf(flags, sizeof flags, "dbflags=0x%x\n", header.db_flags);
  out += flags;
  if (header.re_len != 0) {
    out += "re_len=" + std::to_string(header.re_len) + "\n";
    if (header.re_pad >= 0) {
      std::snprintf(flags, sizeof flags, "re_pad=0x%02x\n", static_cast<unsigned>(header.re_pad) & 0xffu);
      out += flags;
    }
  }
  out += "DATA\n";
  return out;
}

std::string format_record(const std::string& key, const std::string& data, bool record_numbers) {
  std::string out;
  // The key holds the number in the machine's own byte order, so a four-byte key holding 7 becomes
  // "7". A key of another size falls back to the escaped form.
  if (record_numbers && key.size() == sizeof(uint32_t)) {
    uint32_t recno;
    std::memcpy(&recno, key.data(), sizeof recno);
    out = std::to_string(recno);
  } else {
    out = escape_bytes(key);
  }
  // A raw tab can separate the fields because escape_bytes never emits one.
  out += '\t';
  out += escape_bytes(data);
  out += '\n';
  return out;
}

// Returns the line without its newline. An empty line is still true; false means that no byte was
// left or the read failed at once.
bool DumpReader::read_line(std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(in_)) != EOF) {
    if (c == '\n') {
      ++line_;
      return true;
    }
    *line += static_cast<char>(c);
  }
  // A last line without its newline still counts; END is checked anyway.
  if (!line->empty()) {
    ++line_;
    return true;
  }
  return false;
}

bool DumpReader::read_header(DumpHeader* header, std::string* error) {
  *header = DumpHeader{};
  std::string line;
  // Empty input is not a read error: line stays empty and fails the comparison with the magic line
  // below.
  if (!read_line(&line) && std::ferror(in_)) {
    *error = std::string("read error: ") + std::strerror(errno);
    return false;
  }
  if (line != kDumpMagic) {
    *error = "not a kestrune dump (the first line must be \"" + std::string(kDumpMagic) + "\")";
    return false;
  }
  for (;;) {
    if (!read_line(&line)) {
      *error = at_line(line_, "the input ends inside the header");
      return false;
    }
    if (line == "DATA") return true;
    // Only the first '=' splits the line, so a value may contain others.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = at_line(line_, "a header line must be NAME=VALUE");
      return false;
    }
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (name == "type") {
      header->type = type_from_name(value);
      if (header->type == 0) {
        *error = at_line(line_, "unknown type '" + escape_bytes(value) + "'");
        return false;
      }
    } else if (name == "dbflags" || name == "re_len" || name == "re_pad") {
      unsigned long limit = name == "re_pad" ? 0xffUL : 0xffffffffUL;
      unsigned long v = 0;
      if (!parse_header_number(value, limit, &v)) {
        *error = at_line(line_, name + " must be a number up to " + std::to_string(limit));
        return false;
      }
      if (name == "dbflags") header->db_flags = static_cast<uint32_t>(v);
      else if (name == "re_len") header->re_len = static_cast<uint32_t>(v);
      else header->re_pad = static_cast<int>(v);
    }
    // Other names are for later versions of the format.
  }
}

int DumpReader::next(bool record_numbers, std::string* key, std::string* data, std::string* error) {
  std::string line;
  // read_line hands back a partial line when a read fails midway, so the stream's error flag is
  // checked before going on.
  if (std::ferror(in_)) {
    *error = std::string("read error: ") + std::strerror(errno);
    return -1;
  }
  if (!read_line(&line)) {
    if (std::ferror(in_)) {
      *error = std::string("read error: ") + std::strerror(errno);
    } else {
      *error = at_line(line_, "the dump ends without its END line (cut off?)");
    }
    return -1;
  }
  if (line == "END") {
    // The END line is the last: anything after it (an empty line
    // included) means the file is not the dump it seems to be, such as two
    // dumps run together.
    const unsigned long end_line = line_;
    if (read_line(&line)) {
      *error = at_line(line_, "nothing may follow the END line (line " + std::to_string(end_line) + ")");
      return -1;
    }
    if (std::ferror(in_)) {
      *error = std::string("read error: ") + std::strerror(errno);
      return -1;
    }
    return 0;
  }
  size_t tab = line.find('\t');
  // Tabs inside a key or data are escaped, so a second raw one marks a malformed line.
  if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) {
    *error = at_line(line_, "a record line must be KEY<TAB>DATA");
    return -1;
  }
  std::string key_text = line.substr(0, tab);
  if (record_numbers) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(key_text.c_str(), &end, 10);
    // Zero is refused, and so is 4294967296, which would become 0 in the 32-bit key.
    if (key_text.empty() || key_text[0] < '0' || key_text[0] > '9' || errno != 0 || *end != '\0' || v == 0 ||
        v > 0xffffffffUL) {
      *error = at_line(line_, "the key of a recno or queue record must be a record number");
      return -1;
    }
    uint32_t recno = static_cast<uint32_t>(v);
    key->assign(reinterpret_cast<const char*>(&recno), sizeof recno);
  } else if (!unescape_bytes(key_text, key)) {
    *error = at_line(line_, "bad escape in the key");
    return -1;
  }
  // With nothing after the tab, the view is empty and so the data is too. The key is already
  // stored by now, so the outputs count only when 1 is returned.
  if (!unescape_bytes(std::string_view(line).substr(tab + 1), data)) {
    *error = at_line(line_, "bad escape in the data");
    return -1;
  }
  return 1;
}

}  // namespace kestrune::tools
