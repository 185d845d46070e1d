/*
 * Derives a thread count from the CPUs in the affinity mask: a process pinned to 3 of 16 gets 0.
 */
#include "transport/io_thread_count.h"

#include <sched.h>

namespace kestrune {

size_t default_io_threads(size_t usable_cpus) {
  if (usable_cpus >= 8) return 4;
  if (usable_cpus >= 4) return 2;
  return 0;
}

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

}  // namespace kestrune
