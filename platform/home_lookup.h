// The procedures' view of the registered environment homes: a client names
// a home by its short name and the library gets the home's directory; the
// administration program walks them all for its figures.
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

// One registered home as a walk over them shows it.
struct RegisteredHome {
  const char* name;       // its short name
  const char* directory;  // what the library opens
};

// Answers the registered home after the one `at` stands on (the newest
// for null), filling *home, or null past the last. The position is opaque
// and good until the registry next changes.
using HomeWalkStep = const void* (*)(const void* at, RegisteredHome* home);

// Makes `step` the one next_home asks; null: no home is registered.
void set_home_walk(HomeWalkStep step);

// Walks the registered homes, newest first: next_home(nullptr, &home) gives
// the first, next_home(position, &home) the following one; null past the
// last or when no walk is installed. The texts live as long as their
// registration.
const void* next_home(const void* at, RegisteredHome* home);

}  // namespace kestrune

#endif
