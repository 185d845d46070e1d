/*
 * Converts byte strings to and from two text forms, escaped and plain hex. Both writers take their
 * digits from one lowercase table, and both readers go through hex_value, which accepts either
 * case. The readers clear their output and then append as they go, so a failure can leave a
 * partial result behind.
 */
#include "escape.h"

namespace kestrune::tools {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escape_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // An unsigned byte keeps c >> 4 within 0 to 15; a negative char would index outside kDigits.
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

bool unescape_bytes(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      if (c < 0x20 || c > 0x7e) return false;
      *out += static_cast<char>(c);
      continue;
    }
    if (i + 1 >= text.size()) return false;
    char kind = text[i + 1];
    if (kind == '\\') {
      *out += '\\';
      i += 1;
    } else if (kind == 'x' && i + 3 < text.size() && hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0) {
      *out += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
      // With the loop's own step this passes all four characters: \x41 appends 'A' and moves i
      // from 0 to 4.
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

bool from_hex(std::string_view text, std::string* out) {
  out->clear();
  // An even length guarantees that text[i + 1] exists below.
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

}  // namespace kestrune::tools
