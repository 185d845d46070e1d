// Random histories of a correct store, for the checkers' tests and for
// measuring them: processes invoke operations at random times, each
// operation takes effect atomically at a random instant before it completes
// (so the register is linearizable and the list store strictly
// serializable, or, if asked, snapshot-isolated with its snapshot taken at
// the invoke), and some complete info (having taken effect or not), some
// fail (having not), and a few never complete. A list key takes a bounded
// number of appends, then the workload moves on to a fresh key. Values written and elements
// appended are unique. The same options always give the same history.
//
// And faults to put into such a history, each one the checkers must find.
#ifndef KESTRUNE_TESTS_HISTORIES_HISTORY_GENERATOR_H
#define KESTRUNE_TESTS_HISTORIES_HISTORY_GENERATOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "history.h"

namespace kestrune::histories {

struct GeneratorOptions {
  uint64_t seed = 1;
  size_t operations = 1000;  // invocations in all
  size_t processes = 5;
  size_t keys = 3;
  double info_rate = 0.05;   // of completions
  double fail_rate = 0.05;   // of completions (besides cas that found another value)
  size_t max_txn_length = 4; // lists: micro-operations per transaction, from 1
  size_t appends_per_key = 32;  // lists: then a key is replaced by a fresh one
  // lists: the store runs snapshot isolation with first-committer-wins
  // instead of serializing (it shows write skew, G2, and nothing worse)
  bool snapshot_isolation = false;
};

std::vector<Event> generate_register_history(const GeneratorOptions& options);
std::vector<Event> generate_list_history(const GeneratorOptions& options);

// Makes one ok read of a register history return the value of a write that
// a later acknowledged write had replaced before the read began. Returns
// false (and changes nothing) when the history has no such read.
bool inject_stale_read(std::vector<Event>* events, uint64_t seed);

// Removes one acknowledged append from every read of a list history, as a
// store that lost it would answer; it picks one that a read began after.
// Returns false when there is none.
bool inject_lost_append(std::vector<Event>* events, uint64_t seed);

// Cuts one ok read of a list history short, back to before an element
// whose transaction was acknowledged before the read's began: a stale read,
// which only the real-time check can tell from a valid one. Returns false
// when there is no such read.
bool inject_stale_list_read(std::vector<Event>* events, uint64_t seed);

}  // namespace kestrune::histories

#endif
