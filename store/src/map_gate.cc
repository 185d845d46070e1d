// The process-wide map gate. A use costs its thread two plain stores and a
// load: each thread announces its uses in a slot of its own, and a change
// raises a flag and then waits for every slot to fall quiet. The two sides
// are ordered as Dekker's: the user stores its slot, then loads the flag;
// the changer stores the flag, then loads the slots. The user's side needs
// no fence of its own because the changer has the kernel run a full memory
// barrier on every thread of the process (membarrier), which changes, being
// rare, can afford. Where the kernel has no such call (and under the
// thread sanitizer, which cannot see the kernel's barrier), both sides use
// sequentially consistent stores and loads instead, which order them alone.
#include "map_gate.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

namespace kestrune::detail {
namespace {

struct Slot {
  std::atomic<bool> active{false};  // its thread is inside a MapUse
  std::atomic<bool> owned{true};    // a live thread holds it
  Slot* next = nullptr;
};

// Held by a changer for the whole change; users that meet a change wait on
// it. Never destroyed: used to the process's end.
std::mutex& change_mu() {
  static auto* m = new std::mutex;
  return *m;
}

std::atomic<Slot*> g_slots{nullptr};  // every slot ever made; only grows
std::atomic<bool> g_changing{false};

// Whether changers fence every thread through the kernel, decided once for
// both sides.
bool kernel_barrier() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  static const bool registered = ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
#endif
}

// Initial-exec: the uses read these on every call, and the general model
// would make each read a call into the dynamic linker.
[[gnu::tls_model("initial-exec")]] thread_local unsigned t_depth = 0;
[[gnu::tls_model("initial-exec")]] thread_local Slot* t_slot = nullptr;
// Set once the thread has given its slot back (it is ending) or could get
// none: its uses then hold change_mu instead.
[[gnu::tls_model("initial-exec")]] thread_local bool t_no_slot = false;
[[gnu::tls_model("initial-exec")]] thread_local bool t_holds_mu = false;

// Gives the thread's slot back as the thread ends, for another to take.
struct SlotRelease {
  bool armed = false;
  ~SlotRelease() {
    if (t_slot != nullptr) t_slot->owned.store(false, std::memory_order_release);
    t_slot = nullptr;
    t_no_slot = true;
  }
};
thread_local SlotRelease t_release;

Slot* claim_slot() noexcept {
  for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->owned.load(std::memory_order_relaxed) && s->owned.compare_exchange_strong(free, true)) return s;
  }
  auto* s = new (std::nothrow) Slot;
  if (s == nullptr) return nullptr;
  s->next = g_slots.load(std::memory_order_relaxed);
  while (!g_slots.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return s;
}

// The thread's slot, claimed at its first use; null when it has none.
Slot* thread_slot() noexcept {
  if (t_slot != nullptr || t_no_slot) return t_slot;
  (void)kernel_barrier();
  Slot* s = claim_slot();
  if (s == nullptr) {
    t_no_slot = true;
    return nullptr;
  }
  t_slot = s;
  t_release.armed = true;  // the first touch registers the release for the thread's end
  return s;
}

}  // namespace

MapUse::MapUse() {
  if (t_depth++ != 0) return;
  Slot* s = t_slot != nullptr ? t_slot : thread_slot();
  if (s == nullptr) {
    change_mu().lock();
    t_holds_mu = true;
    return;
  }
  if (kernel_barrier()) {
    s->active.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Acquire: a change that ended before this use is seen whole.
    if (!g_changing.load(std::memory_order_acquire)) return;
  } else {
    s->active.store(true, std::memory_order_seq_cst);
    if (!g_changing.load(std::memory_order_seq_cst)) return;
  }
  // A change is under way: step back and wait for it to end. Announced
  // again under the lock, the use is seen by the next changer, which takes
  // the lock before it looks.
  s->active.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> g(change_mu());
  s->active.store(true, std::memory_order_relaxed);
}

MapUse::~MapUse() {
  if (--t_depth != 0) return;
  if (t_holds_mu) {
    t_holds_mu = false;
    change_mu().unlock();
    return;
  }
  t_slot->active.store(false, std::memory_order_release);
}

MapChange::MapChange() {
  if (t_depth != 0) return;
  change_mu().lock();
  g_changing.store(true, std::memory_order_seq_cst);
  if (kernel_barrier()) ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    while (s->active.load(std::memory_order_seq_cst)) std::this_thread::yield();
  }
  ok_ = true;
}

MapChange::~MapChange() {
  if (!ok_) return;
  g_map_epoch.fetch_add(1, std::memory_order_relaxed);  // published to users by the unlock
  g_changing.store(false, std::memory_order_release);
  change_mu().unlock();
}

std::atomic<uint64_t> g_map_epoch{0};

}  // namespace kestrune::detail
