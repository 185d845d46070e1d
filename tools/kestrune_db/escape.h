// The text forms of record bytes that kestrune_db reads and writes.
//
// Escaped form (dump files, --escaped): bytes 0x20..0x7e other than the
// backslash stand for themselves; a backslash is written "\\"; every other
// byte is "\xHH" with two hex digits (either case on input). So a tab, a
// newline or a byte above 0x7e never appears as itself, and any byte string
// round-trips through one line of text.
//
// Hex form (--hex): two hex digits per byte, no separators.
#ifndef KESTRUNE_TOOLS_ESCAPE_H
#define KESTRUNE_TOOLS_ESCAPE_H

#include <string>
#include <string_view>

namespace kestrune::tools {

std::string escape_bytes(std::string_view bytes);
// False (and *out unspecified) for a lone backslash, an unknown escape or a
// raw byte outside 0x20..0x7e.
bool unescape_bytes(std::string_view text, std::string* out);

std::string to_hex(std::string_view bytes);
// False for an odd length or a character that is not a hex digit.
bool from_hex(std::string_view text, std::string* out);

}  // namespace kestrune::tools

#endif
