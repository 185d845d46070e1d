// Internal allocation: every byte the library allocates for itself goes
// through __os_malloc, so the countdown failure hook reaches every step of
// open, put, get and commit. Containers use StoreAlloc, which turns a failed
// allocation into std::bad_alloc; api_guard at each public entry turns that
// into ENOMEM, and RAII unwinds whatever the operation had built.
#ifndef KESTRUNE_STORE_OS_ALLOC_H
#define KESTRUNE_STORE_OS_ALLOC_H

#include <cerrno>
#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrune/store.h"

namespace kestrune::detail {

void* alloc_or_throw(size_t size);

template <class T>
struct StoreAlloc {
  using value_type = T;
  StoreAlloc() noexcept = default;
  template <class U>
  StoreAlloc(const StoreAlloc<U>&) noexcept {}
  // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer, and n of them is what is asked for
  T* allocate(size_t n) { return static_cast<T*>(alloc_or_throw(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const StoreAlloc<U>&) const noexcept { return true; }
};

using Bytes = std::basic_string<char, std::char_traits<char>, StoreAlloc<char>>;
template <class T>
using Vec = std::vector<T, StoreAlloc<T>>;
template <class K, class V, class C = std::less<>>
using Map = std::map<K, V, C, StoreAlloc<std::pair<const K, V>>>;
template <class K, class C = std::less<>>
using Set = std::set<K, C, StoreAlloc<K>>;

inline Bytes to_bytes(std::string_view v) { return Bytes(v.data(), v.size()); }
inline std::string_view view_of(const Bytes& b) { return std::string_view(b.data(), b.size()); }

// Handle objects derive from this so that `new` of a handle is a hooked
// allocation too.
struct Allocated {
  static void* operator new(size_t size) { return alloc_or_throw(size); }
  static void operator delete(void* p) noexcept { std::free(p); }
};

// Runs body; an allocation failure anywhere inside answers ENOMEM, and no
// exception leaves the library.
template <class F>
int api_guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  } catch (...) {
    return EINVAL;
  }
}

}  // namespace kestrune::detail

#endif
