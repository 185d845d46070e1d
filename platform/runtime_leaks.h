// The RPC runtime's client side (client creation, port-mapper calls) drops
// small blocks on some of its failure paths: the empty address the port
// mapper answers for an unknown program, a half-made handle, a parsed
// address. They are the runtime's, not ours to free. In sanitizer builds a
// RuntimeLeaksIgnored object sets aside what is allocated while it lives, so
// that a leak report always names a leak of ours; elsewhere it is nothing.
#ifndef KESTRUNE_PLATFORM_RUNTIME_LEAKS_H
#define KESTRUNE_PLATFORM_RUNTIME_LEAKS_H

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_LEAK_CHECKS 1
#endif
#endif

#if defined(KESTRUNE_LEAK_CHECKS)
#include <sanitizer/lsan_interface.h>
#endif

namespace kestrune {

class RuntimeLeaksIgnored {
 public:
#if defined(KESTRUNE_LEAK_CHECKS)
  RuntimeLeaksIgnored() { __lsan_disable(); }
  ~RuntimeLeaksIgnored() { __lsan_enable(); }
#else
  // Not trivial, so that an object that does nothing draws no warning.
  RuntimeLeaksIgnored() {}
  ~RuntimeLeaksIgnored() {}
#endif
  RuntimeLeaksIgnored(const RuntimeLeaksIgnored&) = delete;
  RuntimeLeaksIgnored& operator=(const RuntimeLeaksIgnored&) = delete;
};

}  // namespace kestrune

#endif
