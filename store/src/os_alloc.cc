// __os_malloc and its countdown failure hook.
#include "os_alloc.h"

#include <atomic>
#include <cstdlib>

#include "kestrune/internal/test_hooks.h"

namespace {
// Calls left before the injected failure; 0 means no failure is armed.
std::atomic<unsigned long> g_fail_countdown{0};
std::atomic<bool> g_failure_fired{false};

bool injected_failure() {
  unsigned long left = g_fail_countdown.load(std::memory_order_relaxed);
  while (left != 0) {
    if (g_fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) {
        g_failure_fired.store(true, std::memory_order_relaxed);
        return true;
      }
      return false;
    }
  }
  return false;
}
}  // namespace

int __os_malloc(kestrune::Environment*, size_t size, void* (*)(size_t), void* storep) {
  if (storep == nullptr) return EINVAL;
  *static_cast<void**>(storep) = nullptr;
  if (injected_failure()) return ENOMEM;
  // malloc(0) may answer null; every caller wants a block it can free.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return ENOMEM;
  *static_cast<void**>(storep) = block;
  return 0;
}

void __os_free(void* block, size_t) { std::free(block); }

void __os_malloc_fail_at(unsigned long n) {
  g_failure_fired.store(false, std::memory_order_relaxed);
  g_fail_countdown.store(n, std::memory_order_relaxed);
}

bool __os_malloc_failure_fired() { return g_failure_fired.load(std::memory_order_relaxed); }

namespace kestrune::detail {
void* alloc_or_throw(size_t size) {
  void* block = nullptr;
  if (__os_malloc(nullptr, size, nullptr, &block) != 0) throw std::bad_alloc();
  return block;
}
}  // namespace kestrune::detail
