// How many I/O threads the transport gets when the operator names no
// number: none on a small machine, where another thread only takes CPU
// from the one that executes the calls, and a few where cores are spare.
#ifndef KESTRUNE_TRANSPORT_IO_THREAD_COUNT_H
#define KESTRUNE_TRANSPORT_IO_THREAD_COUNT_H

#include <cstddef>

namespace kestrune {

// Most I/O threads a transport takes.
constexpr size_t kMostIoThreads = 64;

// The default for `usable_cpus` CPUs: 0 below 4, 2 from 4 to 7, 4 from 8.
size_t default_io_threads(size_t usable_cpus);
// The CPUs this process may run on (sched_getaffinity); 1 when unknown.
size_t usable_cpus();

}  // namespace kestrune

#endif
