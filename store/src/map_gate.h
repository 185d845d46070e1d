// The gate between LMDB calls that read a home's memory map and the calls
// that replace the map (growing it, or taking the size another process gave
// it). mdb_env_set_mapsize unmaps and maps the data file again, so nothing
// may read through the old mapping while it runs: every stretch of code that
// holds an LMDB page pointer, an MDB_val into the map or an LMDB cursor runs
// inside a MapUse, and the map is only replaced under MapChange, which waits
// for the MapUses of other threads to end. Process-wide: the map changes
// rarely, and one gate keeps a thread that reads two homes at once simple.
#ifndef KESTRUNE_STORE_MAP_GATE_H
#define KESTRUNE_STORE_MAP_GATE_H

#include <atomic>
#include <cstdint>

namespace kestrune::detail {

// Marks the calling thread as reading some LMDB map until destroyed.
// Reentrant: a thread inside already (a join reading several views) only
// counts deeper, so that it never waits on a change that waits on it.
class MapUse {
 public:
  MapUse();
  ~MapUse();
  MapUse(const MapUse&) = delete;
  MapUse& operator=(const MapUse&) = delete;
};

// Holds every other thread out of LMDB's maps while alive. ok() is false,
// and nothing is held, when the calling thread is inside a MapUse itself:
// its own pointers would dangle, so the map must not change then.
class MapChange {
 public:
  // Every change ends a map epoch (map_epoch), whether or not it replaced
  // the map: pointers kept from before it must be taken again.
  MapChange();
  ~MapChange();
  MapChange(const MapChange&) = delete;
  MapChange& operator=(const MapChange&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// How many MapChanges have ended in this process. Read inside a MapUse, it
// stays the same until that use ends; an LMDB cursor kept across calls is
// good only within the epoch it was last positioned in, since it holds page
// pointers into the map.
extern std::atomic<uint64_t> g_map_epoch;
inline uint64_t map_epoch() noexcept { return g_map_epoch.load(std::memory_order_relaxed); }

}  // namespace kestrune::detail

#endif
