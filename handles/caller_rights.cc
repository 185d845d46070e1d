/*
 * Decides what the caller of the call in progress may do, from grants installed for the whole
 * process. caller_begin records owner, principal and needed right; the caller_rights_ functions
 * then get a mask of rights from the installed rules, and caller_require tests such a mask and
 * counts a refusal. All of this is global state without locks, so one call must end before the
 * next begins. Home names are also given numbers here, which caller_rights_on_database turns back
 * into names.
 */
#include "handles/caller_rights.h"

#include <cerrno>
#include <deque>
#include <new>
#include <unordered_map>

#include "handles/handle_figures.h"
#include "handles/handle_table.h"

namespace kestrune {
namespace {

std::shared_ptr<const AccessRules>* g_rules = nullptr;

// The call being served.
bool g_named = false;
uint32_t g_need = 0;
const std::string* g_principal = nullptr;

// Home names by number, and numbers by name. Never destroyed, so that
// nothing depends on the order of static destruction at exit.
std::deque<std::string>* g_home_names = nullptr;
std::unordered_map<std::string, uint32_t>* g_home_refs = nullptr;

std::shared_ptr<const AccessRules>& rules_slot() {
  if (g_rules == nullptr) g_rules = new std::shared_ptr<const AccessRules>();
  return *g_rules;
}

const std::string& principal() {
  static const std::string kNone;
  return g_principal != nullptr ? *g_principal : kNone;
}

// A null home matches nothing, not even a "*" grant, so when rights are judged a home number of 0
// brings none.
bool home_matches(const AccessGrant& grant, const char* home) {
  return home != nullptr && (grant.home == "*" || grant.home == home);
}

}  // namespace

// Tested from the strongest down, so a closed mask is named by its top right: 7 gives "admin", 3
// gives "write".
const char* right_name(uint32_t right) {
  if ((right & kRightAdmin) != 0) return "admin";
  if ((right & kRightWrite) != 0) return "write";
  if ((right & kRightRead) != 0) return "read";
  return "none";
}

void AccessRules::add(AccessGrant grant) {
  // Closing the mask here lets later tests compare bits alone: admin, 4, is stored as 7, and
  // write, 2, as 3.
  grant.rights = rights_closure(grant.rights);
  grants_.push_back(std::move(grant));
}

uint32_t AccessRules::on_home(const std::string& who, const char* home) const {
  uint32_t rights = 0;
  for (const AccessGrant& g : grants_) {
    // Grants add up, and none takes a right away. One that names a database is passed over, so
    // read on a single database gives nothing on its home as a whole.
    if (g.principal == who && g.database.empty() && home_matches(g, home)) rights |= g.rights;
  }
  return rights;
}

uint32_t AccessRules::on_database(const std::string& who, const char* home, const char* database) const {
  uint32_t rights = 0;
  for (const AccessGrant& g : grants_) {
    if (g.principal != who || !home_matches(g, home)) continue;
    if (g.database.empty() || (database != nullptr && g.database == database)) rights |= g.rights;
  }
  return rights;
}

uint32_t AccessRules::anywhere_in(const std::string& who, const char* home) const {
  uint32_t rights = 0;
  for (const AccessGrant& g : grants_) {
    if (g.principal == who && home_matches(g, home)) rights |= g.rights;
  }
  return rights;
}

uint32_t AccessRules::on_server(const std::string& who) const {
  uint32_t rights = 0;
  for (const AccessGrant& g : grants_) {
    if (g.principal == who && g.database.empty() && g.home == "*") rights |= g.rights;
  }
  return rights;
}

uint32_t AccessRules::anywhere(const std::string& who) const {
  uint32_t rights = 0;
  for (const AccessGrant& g : grants_) {
    if (g.principal == who) rights |= g.rights;
  }
  return rights;
}

void access_rules_install(std::shared_ptr<const AccessRules> rules) { rules_slot() = std::move(rules); }

// The pointer is borrowed from the slot and may dangle after the next access_rules_install.
const AccessRules* access_rules() { return rules_slot().get(); }

void caller_begin(uint32_t owner, const std::string& who, uint32_t need) {
  // Only the address is kept, so a temporary passed as who would leave it dangling.
  g_principal = &who;
  g_named = true;
  g_need = need;
  handle_set_caller_owner(owner);
}

void caller_end() {
  g_principal = nullptr;
  g_named = false;
  g_need = 0;
  handle_set_caller_owner(0);
}

uint32_t caller_need() { return g_named ? g_need : 0; }

bool caller_rights_apply() { return g_named && access_rules() != nullptr; }

uint32_t caller_rights_anywhere_in(const char* home) {
  return caller_rights_apply() ? access_rules()->anywhere_in(principal(), home) : kAllRights;
}

uint32_t caller_rights_on_home(const char* home) {
  return caller_rights_apply() ? access_rules()->on_home(principal(), home) : kAllRights;
}

uint32_t caller_rights_on_database(uint32_t ref, const char* database) {
  return caller_rights_apply() ? access_rules()->on_database(principal(), home_ref_name(ref), database) : kAllRights;
}

uint32_t caller_rights_on_server() {
  return caller_rights_apply() ? access_rules()->on_server(principal()) : kAllRights;
}

uint32_t caller_rights_anywhere() {
  return caller_rights_apply() ? access_rules()->anywhere(principal()) : kAllRights;
}

bool caller_has(uint32_t rights, uint32_t right) {
  return right == 0 || !caller_rights_apply() || (rights & right) == right;
}

int caller_require(uint32_t rights, uint32_t right) {
  if (right == 0) right = caller_need();
  // Each bit of right must be held: rights 3 against right 4 leaves 0, which is not 4, and the
  // call is refused.
  if (right == 0 || !caller_rights_apply() || (rights & right) == right) return 0;
  HandleFigures& figures = handle_figures();
  // A refusal raises one counter, that of the strongest bit asked for.
  if ((right & kRightAdmin) != 0) {
    ++figures.access_refusals_admin;
  } else if ((right & kRightWrite) != 0) {
    ++figures.access_refusals_write;
  } else {
    ++figures.access_refusals_read;
  }
  return EACCES;
}

uint32_t home_ref(const char* name) {
  if (name == nullptr) return 0;
  if (g_home_names == nullptr) {
    g_home_names = new std::deque<std::string>();
    g_home_refs = new std::unordered_map<std::string, uint32_t>();
  }
  try {
    auto found = g_home_refs->find(name);
    if (found != g_home_refs->end()) return found->second;
    // A deque keeps its elements in place as it grows at the end, so pointers given out by
    // home_ref_name stay valid. The number is the size after the append: the first name gets 1,
    // leaving 0 for no name.
    g_home_names->emplace_back(name);
    const auto ref = static_cast<uint32_t>(g_home_names->size());
    try {
      g_home_refs->emplace(g_home_names->back(), ref);
    } catch (const std::bad_alloc&) {
      // Takes the name back out so that list and map stay in step; otherwise its number would be
      // used up with no entry to find it by.
      g_home_names->pop_back();
      return 0;
    }
    return ref;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

const char* home_ref_name(uint32_t ref) {
  if (ref == 0 || g_home_names == nullptr || ref > g_home_names->size()) return nullptr;
  return (*g_home_names)[ref - 1].c_str();
}

}  // namespace kestrune
