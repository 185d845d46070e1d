// The dependency graph between committed transactions, and the search for
// its cycles, each named for the weakest isolation level that forbids it
// (Adya's classification):
//   G0        a cycle of write-write (ww) edges only
//   G1c       ww and write-read (wr) edges, at least one wr
//   G-single  exactly one read-write anti-dependency (rw), the rest ww/wr
//   G2        two or more rw edges
// and with real-time edges (rt: the first transaction was acknowledged
// before the second was invoked) the same names with "-realtime", for the
// cycles that need one.
//
// The search looks at each strongly connected component (Tarjan) of the
// graph limited to the edge types a class allows, and in it for the
// shortest path (breadth first) that closes a cycle through an edge of the
// kind the class needs. It reports cycles, not every cycle: a component
// gives one example per class.
#ifndef KESTRUNE_TESTS_HISTORIES_DEPENDENCY_GRAPH_H
#define KESTRUNE_TESTS_HISTORIES_DEPENDENCY_GRAPH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrune::histories {

enum EdgeType : uint8_t { kWw = 1, kWr = 2, kRw = 4, kRealtime = 8 };
constexpr int kEdgeTypes = 4;
const char* edge_type_name(EdgeType type);  // "ww", "wr", "rw", "rt"

// Why an edge is there, for explanations; what the fields hold depends on
// the type:
//   ww: on key `key`, `to` appended `b` right after `from`'s `a`
//   wr: on key `key`, `to` read a list ending in `from`'s `a`
//   rw: on key `key`, `from` read a list ending in `a` (nothing when
//       !has_a) and `to` appended `b`, which comes after it
//   rt: nothing
struct EdgeReason {
  uint32_t key = 0;
  bool has_a = false;
  int64_t a = 0, b = 0;
};

class DependencyGraph {
 public:
  struct Edge {
    size_t to = 0;
    uint8_t types = 0;  // EdgeType bits
    EdgeReason why[kEdgeTypes];  // by the type's bit position; the first reason given is kept
  };

  explicit DependencyGraph(size_t nodes) : out_(nodes) {}

  // Adds an edge of `type` from `from` to `to` (or that type to the edge
  // already there). A transaction's edges to itself are not dependencies
  // and are ignored.
  void add_edge(size_t from, size_t to, EdgeType type, const EdgeReason& why);

  size_t size() const { return out_.size(); }
  const std::vector<Edge>& out(size_t node) const { return out_[node]; }

 private:
  std::vector<std::vector<Edge>> out_;
  std::unordered_map<uint64_t, size_t> index_;  // (from, to) -> the edge's place in out_[from]
};

struct CycleStep {
  size_t from = 0, to = 0;
  EdgeType type = kWw;
  EdgeReason why;
};

struct Cycle {
  std::string name;  // "G0", "G1c", "G-single", "G2", maybe with "-realtime"
  std::vector<CycleStep> steps;  // steps[i].to == steps[i + 1].from, and the last returns to the first
};

// The name of a cycle of these steps.
std::string cycle_name(const std::vector<CycleStep>& steps);

// Finds the cycles of `graph`: for each class and each component where one
// exists, the example described above (the G-single search gives up on a
// component after `work_limit` edges visited, and sets *incomplete).
std::vector<Cycle> find_cycles(const DependencyGraph& graph, bool realtime, uint64_t work_limit, bool* incomplete);

}  // namespace kestrune::histories

#endif
