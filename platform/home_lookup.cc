/*
 * Forwards name lookups to one replaceable function pointer, null until installed.
 */
#include "platform/home_lookup.h"

namespace kestrune {
namespace {

HomeLookup installed_lookup = nullptr;

}  // namespace

void set_home_lookup(HomeLookup lookup) { installed_lookup = lookup; }

const char* lookup_home(const char* name) {
  // An installed lookup therefore never receives a null name.
  if (name == nullptr || installed_lookup == nullptr) return nullptr;
  return installed_lookup(name);
}

}  // namespace kestrune
