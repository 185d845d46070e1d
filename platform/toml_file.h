// The TOML files the programs read (the server's configuration and access
// files, the tool's configuration), parsed one way: errors are values,
// never exceptions, and name the file and the line to blame.
#ifndef KESTRUNE_PLATFORM_TOML_FILE_H
#define KESTRUNE_PLATFORM_TOML_FILE_H

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <string>

namespace kestrune {

// Reads and parses the file at `path` into *table. 0 on success; else the
// errno value of a file that cannot be opened or read (ENOENT for one that
// does not exist), or -1 for text that is not TOML, with *error set to
// "PATH: reason" or "PATH:LINE: reason".
int read_toml_file(const std::string& path, toml::table* table, std::string* error);

// "PATH:LINE: reason" for a fault found at `where` (a node or key of a
// table read from path).
template <typename Located>
std::string toml_fault(const std::string& path, const Located& where, const std::string& reason) {
  return path + ":" + std::to_string(where.source().begin.line) + ": " + reason;
}

}  // namespace kestrune

#endif
