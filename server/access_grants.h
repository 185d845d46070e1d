// The [[grant]] tables of the access file and of the configuration file,
// read from their TOML nodes. Only the server's readers of those files
// include this header: it brings in the TOML parser.
//
//   [[grant]]
//   principal = "alice"        # a certificate's name, "uid:1000", or "anonymous"
//   home = "orders"            # a home's name, or "*" for every home
//   database = "ledger.db"     # optional: that database of the home only
//   rights = ["read", "write"] # any of "read", "write", "admin"
#ifndef KESTRUNE_SERVER_ACCESS_GRANTS_H
#define KESTRUNE_SERVER_ACCESS_GRANTS_H

#include <string>
#include <vector>

#include "handles/caller_rights.h"
#include "toml_file.h"

namespace kestrune {

// Appends the grants of `node` (the value of a "grant" key) to *grants.
// False with *error set to "PATH:LINE: reason" when the node is not an
// array of tables, or a table lacks principal, home or rights, holds an
// unknown key, an empty text, an unknown right or no right.
bool read_grant_tables(const toml::node& node, const std::string& path, std::vector<AccessGrant>* grants,
                       std::string* error);

}  // namespace kestrune

#endif
