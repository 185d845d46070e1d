/*
 * Gathers the digits, then applies the unit as a left shift; *bytes is written only once every
 * check has passed.
 */
#include "server/size_option.h"

#include <cerrno>
#include <cstring>

namespace kestrune {

int parse_size(const char* text, uint64_t* bytes) {
  if (text == nullptr || *text < '0' || *text > '9') return EINVAL;
  uint64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return EINVAL;
    value = value * 10 + digit;
  }
  unsigned shift = 0;
  if (*p != '\0') {
    const char* units = "KMGT";
    const char* unit = std::strchr(units, *p & ~0x20);
    // Masking turns 'g' into 'G' (shift 30), but a space into 0, for which strchr finds the end of
    // `units`.
    if (unit == nullptr || *unit == '\0' || p[1] != '\0') return EINVAL;
    shift = 10 * static_cast<unsigned>(unit - units + 1);
  }
  if (shift != 0 && value > (UINT64_MAX >> shift)) return EINVAL;
  *bytes = value << shift;
  return 0;
}

}  // namespace kestrune
