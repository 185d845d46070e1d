// The access file (--access FILE, access_file in the configuration file):
// the principals the server serves and their rights, as [[grant]] tables
// (server/access_grants.h shows one) and nothing else. The rules it makes
// are judged as handles/caller_rights.h says.
#ifndef KESTRUNE_SERVER_ACCESS_FILE_H
#define KESTRUNE_SERVER_ACCESS_FILE_H

#include <memory>
#include <string>
#include <vector>

#include "handles/caller_rights.h"

namespace kestrune {

// Reads the access file at `path` into *rules (made here). 0 on success; 1
// when the file cannot be read, is not TOML, or holds anything but valid
// [[grant]] tables, with *error set to "PATH:LINE: reason" (or "PATH:
// reason" when no line is to blame). A file without a grant is valid and
// grants nothing to anyone.
int read_access_file(const std::string& path, std::shared_ptr<AccessRules>* rules, std::string* error);

// The rules of a list of grants (the configuration file's).
std::shared_ptr<AccessRules> access_rules_from(const std::vector<AccessGrant>& grants);

// Reads the access file the settings name (platform/settings.h access_file)
// and installs its rules (access_rules_install); with none named, installs
// `configured` (the configuration file's [[grant]] tables, or null: every
// right). 0, or 1 with *error set as read_access_file sets it, leaving the
// rules in force as they were.
int install_configured_access(std::shared_ptr<AccessRules> configured, std::string* error);

}  // namespace kestrune

#endif
