// One EnvCore per home directory per process, keyed by device and inode so
// that two spellings of one path share it. A core is published only once
// it is open: while one handle opens a home, others asking for it wait,
// and take over the opening should it fail.
#include <condition_variable>
#include <map>
#include <mutex>

#include "env_core.h"

namespace kestrune::detail {
namespace {

using HomeKey = std::pair<dev_t, ino_t>;

struct Slot {
  std::weak_ptr<EnvCore> core;  // empty while opening
  bool opening = false;
};

struct Registry {
  std::mutex mu;
  std::condition_variable settled;  // some home's opening ended, opened or not
  std::map<HomeKey, Slot> cores;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: cores may outlive static teardown
  return *r;
}

// The slot of one home reserved for an opening under way. Unless published,
// it is given up when the opening ends (a failure, or an allocation failure
// unwinding), so that the next handle asking opens the home itself.
class Opening {
 public:
  Opening(Registry& r, HomeKey key) : r_(r), key_(key) {}
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  ~Opening() {
    if (published_) return;
    {
      std::lock_guard<std::mutex> g(r_.mu);
      r_.cores.erase(key_);
    }
    r_.settled.notify_all();
  }
  void publish(const CorePtr& core) {
    {
      std::lock_guard<std::mutex> g(r_.mu);
      Slot& slot = r_.cores[key_];
      slot.core = core;
      slot.opening = false;
      core->in_registry = true;
    }
    published_ = true;
    r_.settled.notify_all();
  }

 private:
  Registry& r_;
  HomeKey key_;
  bool published_ = false;
};

// registry_acquire's body, which may throw: making the core or the slot,
// or the opener itself, can run out of memory. The Opening and the fresh
// core unwind before registry_acquire turns the exception into a status.
int acquire(dev_t dev, ino_t ino, CoreOpener open, CorePtr* corep, bool* created) {
  Registry& r = registry();
  const HomeKey key{dev, ino};
  CorePtr fresh;
  {
    std::unique_lock<std::mutex> lock(r.mu);
    for (;;) {
      auto it = r.cores.find(key);
      if (it == r.cores.end()) break;
      if (it->second.opening) {
        r.settled.wait(lock);
        continue;
      }
      if (CorePtr live = it->second.core.lock()) {
        *corep = std::move(live);
        *created = false;
        return 0;
      }
      r.cores.erase(it);
      break;
    }
    fresh = std::allocate_shared<EnvCore>(StoreAlloc<EnvCore>());
    fresh->dev = dev;
    fresh->ino = ino;
    r.cores[key].opening = true;
  }
  // Declared after fresh, so that a core that failed to open is destroyed
  // outside the registry's lock, which its destructor takes.
  Opening opening(r, key);
  int rc = open(fresh.get());
  if (rc != 0) return rc;
  opening.publish(fresh);
  *corep = std::move(fresh);
  *created = true;
  return 0;
}

}  // namespace

int registry_acquire(dev_t dev, ino_t ino, CoreOpener open, CorePtr* corep, bool* created) noexcept {
  return api_guard([&] { return acquire(dev, ino, open, corep, created); });
}

void registry_forget(EnvCore* core) {
  Registry& r = registry();
  CorePtr live;  // released after the lock: the last reference destroys a core
  std::lock_guard<std::mutex> g(r.mu);
  if (!core->in_registry) return;
  auto it = r.cores.find({core->dev, core->ino});
  if (it != r.cores.end() && !it->second.opening) {
    live = it->second.core.lock();
    if (live.get() == core || live == nullptr) r.cores.erase(it);
  }
  core->in_registry = false;
}

void registry_forget_home(dev_t dev, ino_t ino) {
  Registry& r = registry();
  CorePtr live;  // released after the lock
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.cores.find({dev, ino});
  // A home being opened has no handle on it yet; its opening goes on.
  if (it == r.cores.end() || it->second.opening) return;
  if ((live = it->second.core.lock()) != nullptr) live->in_registry = false;
  r.cores.erase(it);
}

CorePtr registry_find(dev_t dev, ino_t ino) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.cores.find({dev, ino});
  if (it == r.cores.end() || it->second.opening) return nullptr;
  return it->second.core.lock();
}

int registry_handles(dev_t dev, ino_t ino) {
  Registry& r = registry();
  CorePtr live;
  {
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.cores.find({dev, ino});
    if (it == r.cores.end()) return 0;
    live = it->second.core.lock();
  }
  if (live == nullptr) return 0;
  std::lock_guard<std::mutex> g(live->mu);
  return live->handles;
}

}  // namespace kestrune::detail
