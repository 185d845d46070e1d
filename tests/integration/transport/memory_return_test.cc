// When the transport gives the heap back: after a large peak of connections
// has halved, and not for small peaks or small drops.
#include "transport/memory_return.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace kestrune {
namespace {

struct Step {
  bool open;      // a connection opened (true) or connections closed
  size_t count;   // connections open after it
  bool trims;     // whether the heap is given back then
};

TEST(MemoryReturnTest, TrimsOnceTheOpenConnectionsHalveFromALargePeak) {
  const size_t floor = MemoryReturn::kPeakFloor;
  const std::vector<std::vector<Step>> cases = {
      // A small peak never trims, however far it falls.
      {{true, floor - 1, false}, {false, 0, false}},
      // A large peak trims once it has halved, not before.
      {{true, 4 * floor, false}, {false, 2 * floor + 1, false}, {false, 2 * floor, true}},
      // After a trim the peak is what was left: the next halving trims again,
      // a small rise and fall does not.
      {{true, 8 * floor, false}, {false, 4 * floor, true}, {true, 5 * floor, false}, {false, 3 * floor, false},
       {false, 5 * floor / 2, true}},
      // All closed at once.
      {{true, 2 * floor, false}, {false, 0, true}, {false, 0, false}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    MemoryReturn memory;
    for (size_t s = 0; s < cases[c].size(); ++s) {
      const Step& step = cases[c][s];
      bool trimmed = false;
      if (step.open) {
        memory.opened(step.count);
      } else {
        trimmed = memory.closed(step.count);
      }
      EXPECT_EQ(trimmed, step.trims) << "case " << c << " step " << s;
    }
  }
}

}  // namespace
}  // namespace kestrune
