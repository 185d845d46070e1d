// Byte sizes given on the command line ("512M", "2G", "1099511627776").
#ifndef KESTRUNE_SERVER_SIZE_OPTION_H
#define KESTRUNE_SERVER_SIZE_OPTION_H

#include <cstdint>

namespace kestrune {

// Parses a whole number of bytes, optionally followed by one of K, M, G, T
// (either case; powers of 1024), into *bytes. 0 on success; EINVAL for
// anything else (empty, a sign, other characters, a value that does not
// fit 64 bits), leaving *bytes as it was.
int parse_size(const char* text, uint64_t* bytes);

}  // namespace kestrune

#endif
