/*
 * Turns [[grant]] tables into access rules and puts them in force. Each table is checked key by
 * key into an AccessGrant, the grants are gathered in a list, and the list becomes one AccessRules
 * object. The first fault ends the reading with a message that names the path. Installing comes
 * last, after the whole access file has been accepted, so a bad file never replaces part of the
 * rules in force.
 */
#include "server/access_file.h"

#include "platform/settings.h"
#include "server/access_grants.h"

namespace kestrune {
namespace {

// Returns false so that a caller can set the message and fail in one statement. error is written
// without a check and must not be null.
template <typename Located>
bool fault(const Located& where, const std::string& path, const std::string& reason, std::string* error) {
  *error = toml_fault(path, where, reason);
  return false;
}

// Refusing empty text here lets read_grant_tables take an empty principal or home to mean that the
// key was absent.
bool grant_text(const toml::node& node, const std::string& path, const std::string& name, std::string* value,
                std::string* error) {
  const auto* text = node.as_string();
  if (text == nullptr || text->get().empty()) {
    return fault(node, path, name + " must be a non-empty string", error);
  }
  *value = text->get();
  return true;
}

// Rights are or-ed together, so order and repeats do not matter: ["write", "read", "read"] gives
// kRightRead | kRightWrite.
bool grant_rights(const toml::node& node, const std::string& path, uint32_t* rights, std::string* error) {
  const auto* list = node.as_array();
  if (list == nullptr) {
    return fault(node, path, "rights must be a list such as [\"read\", \"write\"]", error);
  }
  *rights = 0;
  for (const toml::node& element : *list) {
    const auto* text = element.as_string();
    // An element that is not a string becomes empty text, which matches no right and ends in the
    // error below.
    const std::string right = text != nullptr ? text->get() : std::string();
    if (right == "read") {
      *rights |= kRightRead;
    } else if (right == "write") {
      *rights |= kRightWrite;
    } else if (right == "admin") {
      *rights |= kRightAdmin;
    } else {
      return fault(element, path, "a right is \"read\", \"write\" or \"admin\"", error);
    }
  }
  if (*rights == 0) return fault(node, path, "rights must name at least one right", error);
  return true;
}

}  // namespace

bool read_grant_tables(const toml::node& node, const std::string& path, std::vector<AccessGrant>* grants,
                       std::string* error) {
  const auto* list = node.as_array();
  if (list == nullptr || !list->is_array_of_tables()) {
    return fault(node, path, "grant must be [[grant]] tables, each with a principal, a home and rights",
                 error);
  }
  for (const toml::node& element : *list) {
    // The is_array_of_tables() check above is what allows as_table() to be dereferenced without a
    // null test.
    const toml::table& table = *element.as_table();
    AccessGrant grant;
    bool has_rights = false;
    for (const auto& [key, value] : table) {
      const std::string name(key.str());
      if (name == "principal") {
        if (!grant_text(value, path, name, &grant.principal, error)) return false;
      } else if (name == "home") {
        if (!grant_text(value, path, name, &grant.home, error)) return false;
      } else if (name == "database") {
        if (!grant_text(value, path, name, &grant.database, error)) return false;
      } else if (name == "rights") {
        if (!grant_rights(value, path, &grant.rights, error)) return false;
        has_rights = true;
      } else {
        return fault(key, path, "unknown key '" + name + "' in [[grant]]", error);
      }
    }
    if (grant.principal.empty()) return fault(table, path, "[[grant]] without a principal", error);
    if (grant.home.empty()) {
      return fault(table, path, "[[grant]] without a home (a home's name or \"*\")", error);
    }
    if (!has_rights) return fault(table, path, "[[grant]] without rights", error);
    // Grants are appended table by table, so a fault in the third table leaves the first two in
    // *grants. A caller must discard the list on false.
    grants->push_back(std::move(grant));
  }
  return true;
}

// An empty list gives an object without grants, not a null pointer; to install_configured_access
// the two differ, since null means every right.
std::shared_ptr<AccessRules> access_rules_from(const std::vector<AccessGrant>& grants) {
  auto rules = std::make_shared<AccessRules>();
  for (const AccessGrant& grant : grants) rules->add(grant);
  return rules;
}

int read_access_file(const std::string& path, std::shared_ptr<AccessRules>* rules, std::string* error) {
  toml::table top;
  if (read_toml_file(path, &top, error) != 0) return 1;
  std::vector<AccessGrant> grants;
  for (const auto& [key, node] : top) {
    const std::string name(key.str());
    if (name != "grant") {
      *error = toml_fault(path, key, "unknown key '" + name + "' (an access file holds [[grant]] tables)");
      return 1;
    }
    if (!read_grant_tables(node, path, &grants, error)) return 1;
  }
  *rules = access_rules_from(grants);
  return 0;
}

int install_configured_access(std::shared_ptr<AccessRules> configured, std::string* error) {
  // A named access file replaces the configured grants entirely: the two are not merged, and a
  // failed read does not fall back to them.
  if (!access_file.empty()) {
    std::shared_ptr<AccessRules> rules;
    if (read_access_file(access_file, &rules, error) != 0) return 1;
    access_rules_install(std::move(rules));
    return 0;
  }
  access_rules_install(std::move(configured));
  return 0;
}

}  // namespace kestrune
