// Linearizability of registers: each key's reads, writes and
// compare-and-sets must take effect one at a time, each at some instant
// between its invoke and its completion, as a single register would.
//
// Keys are independent, so each key's operations are checked alone. The
// search is Wing and Gong's, with Lowe's memoisation: it tries to take the
// open operations into effect in time order and backtracks, remembering
// each (set of operations taken into effect, register value) it has already
// explored, so no such configuration is explored twice. Operations that
// failed never took effect and are left out; an info operation may take
// effect at any instant after its invoke, or never (but one whose value only
// it writes, and that an acknowledged operation saw, must have taken effect
// before that operation completed). Reads whose result is unknown
// constrain nothing and are left out too.
//
// The configurations are remembered by two 64-bit hashes of the set (one
// random number per operation, combined by exclusive or) rather than the set
// itself, which keeps the memory small for long histories; two different
// sets would have to agree on 128 random bits to be confused.
#ifndef KESTRUNE_TESTS_HISTORIES_REGISTER_CHECKER_H
#define KESTRUNE_TESTS_HISTORIES_REGISTER_CHECKER_H

#include <cstdint>
#include <string>
#include <vector>

#include "history.h"

namespace kestrune::histories {

enum class Verdict { kValid, kInvalid, kUnknown };

struct RegisterCheckOptions {
  // Most search steps for one key; a key that needs more is "unknown".
  uint64_t step_limit = 10'000'000;
  std::vector<std::string> file_names;  // how explanations name the inputs (may be empty)
};

struct RegisterKeyResult {
  std::string key;
  Verdict verdict = Verdict::kValid;
  size_t operations = 0;  // the key's operations the search considered
  uint64_t steps = 0;
  // For kInvalid: the furthest the search got, what the register held then,
  // the operation that could not take effect before it completed and the
  // operations open at that point, with their times. For kUnknown: why.
  std::string explanation;
};

struct RegisterCheckResult {
  Verdict verdict = Verdict::kValid;  // kInvalid if any key is; else kUnknown if any key is
  std::vector<RegisterKeyResult> keys;  // in key order
};

// Checks every key of `operations` (as pair_operations makes them).
// Returns 0, or EINVAL with *error when an operation is a transaction (a list
// history).
int check_registers(const std::vector<Operation>& operations, const RegisterCheckOptions& options,
                    RegisterCheckResult* result, std::string* error);

}  // namespace kestrune::histories

#endif
