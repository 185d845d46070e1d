// Checks a history of list-append transactions for the anomalies a
// snapshot-isolated or serializable store must not show.
//
// Each key holds a list; transactions append elements (unique per key) and
// read whole lists. Because a list keeps every element in the order
// appended, a read tells which appends it saw and in which order, and so the
// longest read of a key gives its version order: every other read must be a
// prefix of it. From that order the checker derives the dependencies
// between committed transactions (ok ones, and info ones whose appends some
// read saw):
//   ww  T2 appended the element right after T1's
//   wr  T2 read a list whose last element T1 appended
//   rw  T1 read a list that T2's append comes after (T2 overwrote what T1
//       saw)
//   rt  (with realtime) T1 was acknowledged before T2 was invoked
// and looks for cycles (dependency_graph.h names them). It reports besides:
//   G1a                 a read saw an element of a failed transaction
//   G1b                 a read's list ends inside another transaction's
//                       appends to the key (an intermediate state)
//   duplicate-elements  a read holds an element twice
//   phantom-element     a read holds an element nobody appended
//   incompatible-order  two reads of a key neither of which is a prefix of
//                       the other
//   lost-write          an acknowledged append that reads which began after
//                       its acknowledgement all miss
// Every anomaly is forbidden at both levels but G2 (and G2-realtime), which
// snapshot isolation allows.
#ifndef KESTRUNE_TESTS_HISTORIES_LIST_APPEND_CHECKER_H
#define KESTRUNE_TESTS_HISTORIES_LIST_APPEND_CHECKER_H

#include <cstdint>
#include <string>
#include <vector>

#include "history.h"
#include "register_checker.h"

namespace kestrune::histories {

enum class IsolationLevel { kSnapshot, kSerializable };

struct ListCheckOptions {
  IsolationLevel level = IsolationLevel::kSnapshot;
  bool realtime = false;  // strict: order must respect real time as well
  // Most edges the G-single search visits in one component of the graph;
  // past it the search stops there and the verdict can only be "unknown".
  uint64_t search_limit = 100'000'000;
  std::vector<std::string> file_names;  // how explanations name the inputs (may be empty)
};

struct ListAnomaly {
  std::string name;        // as listed above
  bool forbidden = true;   // at the level checked
  std::string key;         // the key it concerns ("" for a cycle)
  std::string explanation; // the transactions involved (with their times), and for a cycle each edge and why
};

struct ListCheckResult {
  // kInvalid when a forbidden anomaly was found; else kUnknown when the
  // cycle search stopped at its limit; else kValid.
  Verdict verdict = Verdict::kValid;
  std::vector<ListAnomaly> anomalies;  // grouped by name, in the order of the list above (cycles first)
  size_t committed = 0;                // transactions taken as committed
  bool search_incomplete = false;
};

// Checks the transactions of `operations` (as pair_operations makes them).
// Returns 0; EINVAL with *error when an operation is not a transaction or an
// element was appended to a key twice (the workload makes them unique, and
// the analysis relies on it).
int check_lists(const std::vector<Operation>& operations, const ListCheckOptions& options, ListCheckResult* result,
                std::string* error);

// Whether `level` forbids the anomaly called `name`.
bool level_forbids(IsolationLevel level, const std::string& name);

}  // namespace kestrune::histories

#endif
