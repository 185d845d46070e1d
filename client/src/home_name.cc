/*
 * Reduces a path to its last component by text alone, so "/srv/a//" gives "a".
 */
#include "home_name.h"

namespace kestrune::remote {

std::string home_name(const char* home) {
  if (home == nullptr) return "";
  std::string h(home);
  while (!h.empty() && h.back() == '/') h.pop_back();
  size_t slash = h.rfind('/');
  if (slash != std::string::npos) h.erase(0, slash + 1);
  return h;
}

}  // namespace kestrune::remote
