/*
 * Keeps the registered homes in a linked list, newest first, that the rest of the server reaches
 * through three hooks: a directory by name, a map ceiling by name, and a walk over all entries.
 * register_home splits the path, builds a complete entry and links it in only when its name is
 * new. recover_homes then goes through the same list. The list has no lock of its own, and the
 * pointers the hooks hand out point into its entries, so they last only until homes_reset.
 */
#include "server/homes.h"

#include <kestrune/internal/compat.h>
#include <kestrune/store.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/library.h"
#include "platform/settings.h"

namespace kestrune {
namespace {

home_entry* home_list = nullptr;

char* copy_text(const char* text, int* status) {
  void* block = nullptr;
  size_t size = std::strlen(text) + 1;
  *status = __os_malloc(nullptr, size, nullptr, &block);
  if (*status != 0) return nullptr;
  std::memcpy(block, text, size);
  return static_cast<char*>(block);
}

void free_entry(home_entry* entry) {
  __os_free(entry->home_dir, 0);
  __os_free(entry->parent_dir, 0);
  __os_free(entry->name, 0);
  __os_free(entry, sizeof *entry);
}

// Splits `path` into the directory before its last non-empty component and
// that component; trailing separators are skipped, so /srv/envs/a/ gives
// /srv/envs and a, /srv//a gives /srv/ and a, /a gives "" and a. A bare
// name lives in the current directory. False when no component is there.
bool split_home_path(const char* path, std::string* parent_dir, std::string* name) {
  // Each round cuts the candidate at its last separator. For /srv/envs/a/ the first round finds an
  // empty name and leaves /srv/envs/a, and the second finds a and leaves /srv/envs. For a/ the
  // second round finds no separator, so the parent becomes "." and the name a.
  std::string candidate = path;
  for (;;) {
    const char* separator = __db_rpath(candidate.c_str());
    if (separator == nullptr) {
      // Reached with nothing left for an empty path or one made of separators only, such as "/".
      if (candidate.empty()) return false;
      parent_dir->assign(1, '.');
      name->swap(candidate);
      return true;
    }
    size_t at = static_cast<size_t>(separator - candidate.c_str());
    *name = candidate.substr(at + 1);
    candidate.resize(at);
    if (!name->empty()) {
      *parent_dir = candidate;
      return true;
    }
  }
}

// The home_dir of the home registered under `name`, or null.
const char* registered_home_dir(const char* name) {
  for (home_entry* entry = home_list; entry != nullptr; entry = entry->next) {
    if (std::strcmp(entry->name, name) == 0) return entry->home_dir;
  }
  return nullptr;
}

// The map ceiling of the home registered under `name`, or 0.
uint64_t registered_map_ceiling(const char* name) {
  for (home_entry* entry = home_list; entry != nullptr; entry = entry->next) {
    if (std::strcmp(entry->name, name) == 0) return entry->map_ceiling;
  }
  return 0;
}

// One step of the walk over the registered homes (platform/home_lookup.h).
const void* registered_home_after(const void* at, RegisteredHome* home) {
  // A null `at` starts the walk at the newest home. After the last entry the answer is null and
  // *home keeps its old contents.
  const home_entry* entry = at == nullptr ? home_list : static_cast<const home_entry*>(at)->next;
  if (entry != nullptr) *home = RegisteredHome{entry->name, entry->home_dir};
  return entry;
}

}  // namespace

home_entry* home_list_head() { return home_list; }

int register_home(const char* path) {
  // The hooks are set before the path is looked at, so they are in place even when this call
  // fails.
  set_home_lookup(registered_home_dir);
  set_home_ceiling_lookup(registered_map_ceiling);
  set_home_walk(registered_home_after);
  std::string parent;
  std::string name;
  if (!split_home_path(path, &parent, &name)) return EINVAL;

  void* block = nullptr;
  int status = __os_malloc(nullptr, sizeof(home_entry), nullptr, &block);
  if (status != 0) return status;
  auto* entry = static_cast<home_entry*>(block);
  // Zeroing first keeps the strings not yet copied null when free_entry gets a half-built entry,
  // and leaves map_ceiling at 0, the server's own ceiling.
  std::memset(entry, 0, sizeof *entry);
  if ((entry->home_dir = copy_text(path, &status)) == nullptr ||
      (entry->parent_dir = copy_text(parent.c_str(), &status)) == nullptr ||
      (entry->name = copy_text(name.c_str(), &status)) == nullptr) {
    free_entry(entry);
    return status;
  }

  // Only the last component has to be unique, because clients name a home by it alone: /srv/a and
  // /data/a clash, and the second is refused.
  for (home_entry* other = home_list; other != nullptr; other = other->next) {
    if (std::strcmp(other->name, entry->name) == 0) {
      std::printf("Already added home name %s, at directory %s\n", entry->name, other->parent_dir);
      free_entry(entry);
      return -1;
    }
  }

  // The old head's prev_link must move to the new entry's next field before home_list changes, so
  // that each prev_link still points at the link that leads to its entry.
  entry->next = home_list;
  if (home_list != nullptr) home_list->prev_link = &entry->next;
  entry->prev_link = &home_list;
  home_list = entry;
  if (__dbsrv_verbose) std::printf("Added home %s in dir %s\n", entry->name, entry->parent_dir);
  return 0;
}

int recover_homes(const char* progname) {
  for (home_entry* home = home_list; home != nullptr; home = home->next) {
    Environment* env = nullptr;
    int ret = library_env_create(&env, 0);
    if (ret != 0) {
      std::fprintf(stderr, "%s: db_env_create: %s\n", progname, db_strerror(ret));
      std::exit(1);
    }
    if (__dbsrv_verbose == 1) std::printf("Running recovery on %s\n", home->home_dir);
    const RecoveryOutcome outcome = library_recover_home(env, home->home_dir, stderr, progname, __dbsrv_verbose == 1);
    if (outcome.open == ENOENT) {
      std::fprintf(stderr, "%s: the home %s does not exist; create the directory first\n", progname, home->home_dir);
    } else if (outcome.open != 0) {
      std::fprintf(stderr, "%s: recovery of the home %s failed\n", progname, home->home_dir);
    }
    if (outcome.close != 0) std::fprintf(stderr, "%s: dbenv->close: %s\n", progname, db_strerror(outcome.close));
    // Stops here even if only the close failed; the homes registered earlier are then not
    // recovered in this run.
    if (outcome.open != 0 || outcome.close != 0) return 1;
  }
  return 0;
}

void homes_reset() {
  while (home_list != nullptr) {
    home_entry* entry = home_list;
    // The head moves on before its entry is freed, so the list never starts at released memory.
    home_list = entry->next;
    free_entry(entry);
  }
}

}  // namespace kestrune
