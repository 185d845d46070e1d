// The environment homes named on the command line (-h). Clients open and
// remove environments only in these homes and name each by the last
// component of its path; start-up runs recovery on every one of them.
#ifndef KESTRUNE_SERVER_HOMES_H
#define KESTRUNE_SERVER_HOMES_H

// lookup_home finds the homes registered here: register_home installs this
// registry's lookup behind it.
#include <cstdint>

#include "platform/home_lookup.h"

#include <cstdint>

namespace kestrune {

struct home_entry {
  home_entry* next;        // the following entry, or null
  home_entry** prev_link;  // the link that points at this entry
  char* home_dir;          // the whole -h argument: what the library opens
  char* parent_dir;        // the directory that holds the home
  char* name;              // the home's last non-empty path component
  uint64_t map_ceiling;    // most bytes its data may take; 0: the server's --map-ceiling
};

// The newest registered home, or null.
home_entry* home_list_head();

// Registers the home at `path` under its last non-empty path component.
// Answers 0 when registered; -1 when that name is registered already (after
// "Already added home name %s, at directory %s\n" on standard output); the
// allocation's error code; EINVAL for a path without a non-empty component.
// In verbose mode a registered home is announced with
// "Added home %s in dir %s\n". The newest home goes to the head of the list.
// From the first call on, lookup_home (platform/home_lookup.h) answers the
// home_dir of the home registered under a name, or null.
int register_home(const char* path);

// Runs recovery on every registered home, newest first, stopping at the
// first that fails. Answers 0 when every home recovered, 1 otherwise (the
// library's report is then on standard error behind `progname`). Ends the
// process with status 1 when no environment handle can be made.
int recover_homes(const char* progname);

// Forgets every registered home (tests).
void homes_reset();

}  // namespace kestrune

#endif
