// The DATA of `put KEY -` and `put KEY --value-file F`: bytes read whole
// from standard input or a file, so that a value of any size the server
// takes needs no room on the command line.
#ifndef KESTRUNE_TOOLS_VALUE_INPUT_H
#define KESTRUNE_TOOLS_VALUE_INPUT_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace kestrune::tools {

// The largest value read this way: the server takes requests of up to
// 64 MiB, and the put's key and call header need a little of that.
constexpr size_t kMaxValueBytes = (64u << 20) - 4096;

// Reads every byte of the file at path ("-": of in) into *out, taking them
// as they are. False with a one-line *error (naming the file, escaped) when
// it cannot be read or holds more than limit bytes.
bool read_value(const std::string& path, std::FILE* in, size_t limit, std::string* out, std::string* error);

}  // namespace kestrune::tools

#endif
