// One EnvCore per home directory per process, keyed by device and inode so
// that two spellings of one path share it.
#include <map>
#include <mutex>

#include "env_core.h"

namespace kestrune::detail {
namespace {
struct Registry {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<EnvCore>> cores;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: cores may outlive static teardown
  return *r;
}
}  // namespace

int registry_acquire(dev_t dev, ino_t ino, CorePtr* corep, bool* created) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.cores.find({dev, ino});
  if (it != r.cores.end()) {
    if (CorePtr live = it->second.lock()) {
      *corep = std::move(live);
      *created = false;
      return 0;
    }
    r.cores.erase(it);
  }
  CorePtr fresh = std::allocate_shared<EnvCore>(StoreAlloc<EnvCore>());
  fresh->dev = dev;
  fresh->ino = ino;
  r.cores.emplace(std::make_pair(dev, ino), fresh);
  fresh->in_registry = true;
  *corep = std::move(fresh);
  *created = true;
  return 0;
}

void registry_forget(EnvCore* core) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  if (!core->in_registry) return;
  auto it = r.cores.find({core->dev, core->ino});
  if (it != r.cores.end()) {
    CorePtr live = it->second.lock();
    if (live.get() == core || live == nullptr) r.cores.erase(it);
  }
  core->in_registry = false;
}

void registry_forget_home(dev_t dev, ino_t ino) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.cores.find({dev, ino});
  if (it == r.cores.end()) return;
  if (CorePtr live = it->second.lock()) live->in_registry = false;
  r.cores.erase(it);
}

int registry_handles(dev_t dev, ino_t ino) {
  Registry& r = registry();
  CorePtr live;
  {
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.cores.find({dev, ino});
    if (it == r.cores.end()) return 0;
    live = it->second.lock();
  }
  if (live == nullptr) return 0;
  std::lock_guard<std::mutex> g(live->mu);
  return live->handles;
}

}  // namespace kestrune::detail
