#include "dependency_graph.h"

#include <algorithm>
#include <deque>
#include <set>

namespace kestrune::histories {
namespace {

int bit_index(EdgeType type) {
  switch (type) {
    case kWw: return 0;
    case kWr: return 1;
    case kRw: return 2;
    case kRealtime: return 3;
  }
  return 0;
}

// The type a step of a cycle is named by when an edge has several: the one
// that makes the weakest anomaly, so that the cycle is called what it
// least needs to be.
EdgeType weakest_type(uint8_t types) {
  for (EdgeType t : {kWw, kWr, kRealtime, kRw})
    if ((types & t) != 0) return t;
  return kWw;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Strongly connected components of the graph limited to the edges whose
// types meet `mask`, by Tarjan's algorithm without recursion (the graph can
// be long chains of hundreds of thousands of transactions).
std::vector<size_t> components(const DependencyGraph& g, uint8_t mask, std::vector<size_t>* sizes) {
  const size_t n = g.size();
  std::vector<size_t> index(n, kNone), low(n, 0), comp(n, kNone);
  std::vector<bool> on_stack(n, false);
  std::vector<size_t> stack;
  struct Frame {
    size_t node, next_edge;
  };
  std::vector<Frame> call;
  size_t counter = 0;
  sizes->clear();
  for (size_t root = 0; root < n; ++root) {
    if (index[root] != kNone) continue;
    call.push_back({root, 0});
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!call.empty()) {
      Frame& f = call.back();
      const auto& edges = g.out(f.node);
      if (f.next_edge < edges.size()) {
        const auto& e = edges[f.next_edge++];
        if ((e.types & mask) == 0) continue;
        if (index[e.to] == kNone) {
          index[e.to] = low[e.to] = counter++;
          stack.push_back(e.to);
          on_stack[e.to] = true;
          call.push_back({e.to, 0});
        } else if (on_stack[e.to]) {
          low[f.node] = std::min(low[f.node], index[e.to]);
        }
        continue;
      }
      const size_t node = f.node;
      call.pop_back();
      if (!call.empty()) low[call.back().node] = std::min(low[call.back().node], low[node]);
      if (low[node] == index[node]) {
        const size_t id = sizes->size();
        size_t size = 0;
        size_t member = kNone;
        do {
          member = stack.back();
          stack.pop_back();
          on_stack[member] = false;
          comp[member] = id;
          ++size;
        } while (member != node);
        sizes->push_back(size);
      }
    }
  }
  return comp;
}

struct SearchClass {
  uint8_t path;  // edge types the rest of the cycle may use
  uint8_t seed;  // the edge type the cycle must go through
  bool budgeted;  // seeds often fail in this class: bound the work
};

class CycleSearch {
 public:
  CycleSearch(const DependencyGraph& g, uint64_t work_limit) : g_(g), work_limit_(work_limit) {
    stamp_.assign(g.size(), 0);
    parent_.assign(g.size(), kNone);
    parent_edge_.assign(g.size(), nullptr);
  }

  void run(const SearchClass& c, std::vector<Cycle>* found, bool* incomplete) {
    std::vector<size_t> sizes, path_sizes;
    const std::vector<size_t> comp = components(g_, c.path | c.seed, &sizes);
    // Tarjan numbers components in reverse topological order: an edge of the
    // path types never leads to a component of a higher number, so a seed
    // u -> v can close a cycle only if v's number is at least u's, and the
    // search from v need not enter components numbered below u's. That
    // rules out most seeds at once when they fail.
    std::vector<size_t> path_comp;
    if (c.budgeted) path_comp = components(g_, c.path, &path_sizes);
    std::vector<bool> done(sizes.size(), false);
    std::vector<uint64_t> work(sizes.size(), 0);
    for (size_t u = 0; u < g_.size(); ++u) {
      const size_t cu = comp[u];
      if (sizes[cu] < 2 || done[cu]) continue;
      for (const auto& e : g_.out(u)) {
        if ((e.types & c.seed) == 0 || comp[e.to] != cu) continue;
        if (c.budgeted && path_comp[e.to] < path_comp[u]) continue;
        if (c.budgeted && work[cu] > work_limit_) {
          *incomplete = true;
          done[cu] = true;
          break;
        }
        std::vector<CycleStep> steps;
        const size_t floor = c.budgeted ? path_comp[u] : 0;
        if (path(e.to, u, c.path, comp, c.budgeted ? &path_comp : nullptr, floor, &work[cu], &steps)) {
          const EdgeType seed_type = weakest_type(e.types & c.seed);
          steps.insert(steps.begin(), CycleStep{u, e.to, seed_type, e.why[bit_index(seed_type)]});
          add(std::move(steps), found);
          done[cu] = true;
          break;
        }
      }
    }
  }

 private:
  // The shortest path from `from` to `to` inside their component over edges
  // of `mask`, through nodes whose `order` (when given) is at least `floor`.
  bool path(size_t from, size_t to, uint8_t mask, const std::vector<size_t>& comp, const std::vector<size_t>* order,
            size_t floor, uint64_t* work, std::vector<CycleStep>* steps) {
    ++current_;
    std::deque<size_t> queue{from};
    stamp_[from] = current_;
    parent_[from] = kNone;
    while (!queue.empty()) {
      const size_t node = queue.front();
      queue.pop_front();
      if (node == to) break;
      for (const auto& e : g_.out(node)) {
        ++*work;
        if ((e.types & mask) == 0 || comp[e.to] != comp[from] || stamp_[e.to] == current_) continue;
        if (order != nullptr && (*order)[e.to] < floor) continue;
        stamp_[e.to] = current_;
        parent_[e.to] = node;
        parent_edge_[e.to] = &e;
        queue.push_back(e.to);
      }
    }
    if (stamp_[to] != current_) return false;
    for (size_t node = to; node != from; node = parent_[node]) {
      const DependencyGraph::Edge* e = parent_edge_[node];
      const EdgeType type = weakest_type(e->types & mask);
      steps->push_back({parent_[node], node, type, e->why[bit_index(type)]});
    }
    std::reverse(steps->begin(), steps->end());
    return true;
  }

  void add(std::vector<CycleStep> steps, std::vector<Cycle>* found) {
    Cycle cycle{cycle_name(steps), std::move(steps)};
    std::vector<size_t> nodes;
    for (const auto& s : cycle.steps) nodes.push_back(s.from);
    std::sort(nodes.begin(), nodes.end());
    if (!seen_.insert({cycle.name, nodes}).second) return;
    found->push_back(std::move(cycle));
  }

  const DependencyGraph& g_;
  uint64_t work_limit_;
  std::vector<uint64_t> stamp_;
  uint64_t current_ = 0;
  std::vector<size_t> parent_;
  std::vector<const DependencyGraph::Edge*> parent_edge_;
  std::set<std::pair<std::string, std::vector<size_t>>> seen_;
};

}  // namespace

const char* edge_type_name(EdgeType type) {
  switch (type) {
    case kWw: return "ww";
    case kWr: return "wr";
    case kRw: return "rw";
    case kRealtime: return "rt";
  }
  return "?";
}

void DependencyGraph::add_edge(size_t from, size_t to, EdgeType type, const EdgeReason& why) {
  if (from == to) return;
  const uint64_t id = (static_cast<uint64_t>(from) << 32) ^ static_cast<uint64_t>(to);
  auto [it, fresh] = index_.emplace(id, out_[from].size());
  if (fresh) out_[from].push_back(Edge{to, 0, {}});
  Edge& e = out_[from][it->second];
  if ((e.types & type) == 0) e.why[bit_index(type)] = why;
  e.types |= type;
}

std::string cycle_name(const std::vector<CycleStep>& steps) {
  size_t wr = 0, rw = 0, rt = 0;
  for (const auto& s : steps) {
    wr += s.type == kWr ? 1 : 0;
    rw += s.type == kRw ? 1 : 0;
    rt += s.type == kRealtime ? 1 : 0;
  }
  std::string name = rw == 0 ? (wr == 0 ? "G0" : "G1c") : rw == 1 ? "G-single" : "G2";
  if (rt > 0) name += "-realtime";
  return name;
}

std::vector<Cycle> find_cycles(const DependencyGraph& graph, bool realtime, uint64_t work_limit, bool* incomplete) {
  std::vector<SearchClass> classes = {
      {kWw, kWw, false},               // G0
      {kWw | kWr, kWr, false},         // G1c
      {kWw | kWr, kRw, true},          // G-single
      {kWw | kWr | kRw, kRw, false},   // G2
  };
  if (realtime) {
    const std::vector<SearchClass> with_realtime = {
        {kWw | kRealtime, kRealtime, false},
        {kWw | kWr | kRealtime, kRealtime, false},
        {kWw | kWr | kRealtime, kRw, true},
        {kWw | kWr | kRw | kRealtime, kRealtime, false},
    };
    classes.insert(classes.end(), with_realtime.begin(), with_realtime.end());
  }
  *incomplete = false;
  std::vector<Cycle> found;
  CycleSearch search(graph, work_limit);
  for (const auto& c : classes) search.run(c, &found, incomplete);
  return found;
}

}  // namespace kestrune::histories
