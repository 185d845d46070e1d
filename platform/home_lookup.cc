#include "platform/home_lookup.h"

namespace kestrune {
namespace {

HomeLookup installed_lookup = nullptr;
HomeCeilingLookup installed_ceiling_lookup = nullptr;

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

}  // namespace kestrune
