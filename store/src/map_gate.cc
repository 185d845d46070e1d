// The process-wide map gate: a reader-writer lock taken once per thread.
#include "map_gate.h"

#include <shared_mutex>

namespace kestrune::detail {
namespace {

std::shared_mutex& gate() {
  static std::shared_mutex* g = new std::shared_mutex;  // never destroyed: used to the process's end
  return *g;
}

thread_local unsigned t_depth = 0;

}  // namespace

MapUse::MapUse() {
  if (t_depth++ == 0) gate().lock_shared();
}

MapUse::~MapUse() {
  if (--t_depth == 0) gate().unlock_shared();
}

MapChange::MapChange() {
  if (t_depth != 0) return;
  gate().lock();
  ok_ = true;
}

MapChange::~MapChange() {
  if (ok_) gate().unlock();
}

}  // namespace kestrune::detail
