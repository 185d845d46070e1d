// Rights: what a principal may do, per home and optionally per database,
// as the operator's access file grants it, and the rights of the call being
// served. The server reads the access file and names each call's caller;
// the procedures ask here before they touch the library.
//
// Three rights, each implying the ones below it: admin (create, remove and
// rename databases and homes, backups, the server's figures) implies write
// (puts, deletes, transactions), which implies read (gets, cursors, stat).
//
// Scope. A grant names a principal exactly ("anonymous", a certificate's
// name, "uid:N"), a home by its registered name or "*" for every home, and
// optionally one database of it by the name it is opened under. A
// principal's rights on a database are those granted on its home as a
// whole together with those granted on that database; its rights on a home
// as a whole come from grants that name no database; the server's own
// procedures (its figures) need admin granted on home "*". A principal with
// no grant has no right.
//
// With no access file installed, or for a call with no caller named (the
// server's own work, tests that call the procedures directly), every right
// is granted: the server behaves as it did before rights existed.
//
// Single-threaded, like the whole server.
#ifndef KESTRUNE_HANDLES_CALLER_RIGHTS_H
#define KESTRUNE_HANDLES_CALLER_RIGHTS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrune {

constexpr uint32_t kRightRead = 1;
constexpr uint32_t kRightWrite = 2;
constexpr uint32_t kRightAdmin = 4;
constexpr uint32_t kAllRights = kRightRead | kRightWrite | kRightAdmin;

// The rights together with every right they imply.
constexpr uint32_t rights_closure(uint32_t rights) {
  if ((rights & kRightAdmin) != 0) rights |= kRightWrite;
  if ((rights & kRightWrite) != 0) rights |= kRightRead;
  return rights & kAllRights;
}

// The one right a need names, by name ("read", "write", "admin"), for
// messages and figures; "none" for 0.
const char* right_name(uint32_t right);

struct AccessGrant {
  std::string principal;
  std::string home;      // a registered home's name, or "*" for every home
  std::string database;  // "" for the whole home
  uint32_t rights = 0;   // kRight* bits, closed (rights_closure)
};

// The grants of one access file. Lookups walk every grant: an access file
// holds a few dozen.
class AccessRules {
 public:
  void add(AccessGrant grant);
  // Granted on home as a whole (grants without a database).
  uint32_t on_home(const std::string& principal, const char* home) const;
  // Granted on that database of home: the home's as a whole and the
  // database's own. A null database gets the home's only.
  uint32_t on_database(const std::string& principal, const char* home, const char* database) const;
  // Granted anywhere in home: on it as a whole or on any of its databases.
  uint32_t anywhere_in(const std::string& principal, const char* home) const;
  // Granted on home "*" as a whole: the server's own procedures.
  uint32_t on_server(const std::string& principal) const;
  // Granted anywhere at all: every grant that names the principal.
  uint32_t anywhere(const std::string& principal) const;
  const std::vector<AccessGrant>& grants() const { return grants_; }

 private:
  std::vector<AccessGrant> grants_;
};

// Makes `rules` the ones every later call is judged by; null: no access
// file, every right granted. Handles made before keep the rights they were
// given.
void access_rules_install(std::shared_ptr<const AccessRules> rules);
const AccessRules* access_rules();

// Names the caller of the calls that follow until caller_end: its owner
// (which also becomes the handle table's, handle_set_caller_owner), its
// principal (not copied: it must stay as it is until caller_end), and the
// right its procedure needs (kRight*, 0 for none).
void caller_begin(uint32_t owner, const std::string& principal, uint32_t need);
// No caller: every right, every handle.
void caller_end();

// The right the call's procedure needs (0: none).
uint32_t caller_need();
// Whether this call's rights are judged: rules are installed and a caller
// is named.
bool caller_rights_apply();

// The caller's rights, as AccessRules answers them; kAllRights when they
// are not judged.
uint32_t caller_rights_anywhere_in(const char* home);
uint32_t caller_rights_on_home(const char* home);
uint32_t caller_rights_on_database(uint32_t home_ref, const char* database);
uint32_t caller_rights_on_server();
uint32_t caller_rights_anywhere();

// Whether `rights` hold `right` (the call's need when `right` is 0): 0, or
// EACCES, counted in the figures' refusals of that right. Always 0 when the
// call's rights are not judged or nothing is needed.
int caller_require(uint32_t rights, uint32_t right = 0);
// The same question without counting a refusal: true when caller_require
// would answer 0.
bool caller_has(uint32_t rights, uint32_t right);

// Home names as entries record them: a small number for each name, never
// reused; 0 for a null name. home_ref_name answers the name, or null for 0
// and numbers never handed out. ENOMEM is not reported: a name that cannot
// be kept gets 0, which no grant matches.
uint32_t home_ref(const char* name);
const char* home_ref_name(uint32_t ref);

}  // namespace kestrune

#endif
