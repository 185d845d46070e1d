// The procedures' view of the registered environment homes: a client names
// a home by its short name and the library gets the home's directory.
//
// The registry of homes belongs to the server (server/homes.h), which sits
// above the procedures; it installs its lookup here when it registers a
// home, so that the procedures reach it without depending on the server,
// and their tests may install a lookup of their own.
#ifndef KESTRUNE_PLATFORM_HOME_LOOKUP_H
#define KESTRUNE_PLATFORM_HOME_LOOKUP_H

#include <cstdint>

namespace kestrune {

// Answers the directory of the home registered under `name`, or null.
using HomeLookup = const char* (*)(const char* name);

// Makes `lookup` the one lookup_home asks from now on; null means that no
// home is registered. Single-threaded, as the server is.
void set_home_lookup(HomeLookup lookup);

// The directory of the home registered under `name`, or null when `name` is
// null, no lookup is installed or no registered home bears it. The text
// lives as long as its registration.
const char* lookup_home(const char* name);

// Answers the map ceiling of the home registered under `name` (0: none of
// its own).
using HomeCeilingLookup = uint64_t (*)(const char* name);

// Makes `lookup` the one lookup_home_map_ceiling asks; null: no home has a
// ceiling of its own.
void set_home_ceiling_lookup(HomeCeilingLookup lookup);

// The map ceiling of the home registered under `name`, or 0 when it has
// none of its own (or none is registered under that name).
uint64_t lookup_home_map_ceiling(const char* name);

}  // namespace kestrune

#endif
