/*
 * Keeps three independently installed function pointers and forwards each query to its own,
 * answering null or 0 until one is set.
 */
#include "platform/home_lookup.h"

namespace kestrune {
namespace {

HomeLookup installed_lookup = nullptr;
HomeCeilingLookup installed_ceiling_lookup = nullptr;
HomeWalkStep installed_walk = nullptr;

}  // namespace

void set_home_lookup(HomeLookup lookup) { installed_lookup = lookup; }

const char* lookup_home(const char* name) {
  if (name == nullptr || installed_lookup == nullptr) return nullptr;
  return installed_lookup(name);
}

void set_home_ceiling_lookup(HomeCeilingLookup lookup) { installed_ceiling_lookup = lookup; }

uint64_t lookup_home_map_ceiling(const char* name) {
  if (name == nullptr || installed_ceiling_lookup == nullptr) return 0;
  return installed_ceiling_lookup(name);
}

void set_home_walk(HomeWalkStep step) { installed_walk = step; }

// Passes the position through without interpreting it; with no walk installed, *home is left
// unwritten.
const void* next_home(const void* at, RegisteredHome* home) {
  return installed_walk != nullptr ? installed_walk(at, home) : nullptr;
}

}  // namespace kestrune
