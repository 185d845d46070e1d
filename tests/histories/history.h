// Histories of operations that clients ran against a (replicated) store, as
// the workload driver records them and the checkers read them.
//
// A history file is plain text, one event per line, in the order the events
// happened (times never go back within a file):
//
//   PROCESS TIME TYPE OPERATION
//
//   PROCESS    a client process: a decimal integer. A process runs one
//              operation at a time: invoke, then its completion.
//   TIME       nanoseconds, a decimal integer (wall or monotonic clock; all
//              processes of a file use the same one).
//   TYPE       invoke   the operation was sent
//              ok       it took effect, with the results shown
//              fail     it definitely did not take effect
//              info     unknown: it may or may not have taken effect (the
//                       connection was lost during a commit, the call timed
//                       out). An invoke with no completion by the end of the
//                       history counts as info.
//   OPERATION  one of
//              read KEY [VALUE|absent]   a register read; the completion
//                                        says what it saw
//              write KEY VALUE
//              cas KEY EXPECTED NEW      compare-and-set: ok when the key
//                                        held EXPECTED, which it replaced
//                                        by NEW; fail when it did not
//              txn MICRO; MICRO; ...     a list-append transaction of
//                                        micro-operations, each
//                                        append KEY ELEMENT   or
//                                        read KEY [[E E ...]]
//                                        (a read's list, in brackets, is
//                                        its result: "[]" for an empty
//                                        list)
//
// KEY is a word of letters, digits and "_.:-"; values and elements are
// signed 64-bit decimal integers. A completion repeats its invocation's
// operation and adds the results (the values reads saw). Blank lines and
// lines whose first non-blank character is "#" are comments. A line whose
// PROCESS is "nemesis" records what the fault injector did at TIME; the rest
// of the line is free text, kept by the writer and ignored by the checkers.
//
// Example (registers, then a list history):
//   1 1000 invoke write x 5
//   2 1100 invoke read x
//   1 1900 ok write x 5
//   2 2000 ok read x 5
//   nemesis 2100 info kill n1 (SIGKILL, leader)
//   3 2200 invoke txn append y 7; read y
//   3 2600 ok txn append y 7; read y [3 7]
#ifndef KESTRUNE_TESTS_HISTORIES_HISTORY_H
#define KESTRUNE_TESTS_HISTORIES_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kestrune::histories {

enum class EventType { kInvoke, kOk, kFail, kInfo };
enum class OpKind { kRead, kWrite, kCas, kTxn };
enum class MicroKind { kAppend, kRead };

// One step of a list-append transaction.
struct MicroOp {
  MicroKind kind = MicroKind::kRead;
  std::string key;
  int64_t element = 0;          // append: the element appended
  bool has_result = false;      // read: the list it saw is known
  std::vector<int64_t> seen;    // read: the list it saw, first element first
};

// An operation as one event shows it. Which fields mean something depends on
// the kind.
struct Op {
  OpKind kind = OpKind::kRead;
  std::string key;              // read, write, cas
  int64_t value = 0;            // write: the value; cas: the new value; read: what it saw, when present
  int64_t expected = 0;         // cas
  bool has_result = false;      // read: the completion says what it saw
  bool present = false;         // read with a result: the key held a value (else "absent")
  std::vector<MicroOp> micro;   // txn
};

struct Event {
  uint64_t process = 0;
  int64_t time = 0;
  EventType type = EventType::kInvoke;
  Op op;
  bool nemesis = false;         // a nemesis line: `note` holds its text, `op` nothing
  std::string note;
  int file = 0;                 // which input the event came from (an index the caller gives)
  size_t line = 0;              // its line there, from 1; 0 for events built in code
};

enum class Outcome { kOk, kFail, kInfo };

// An invocation paired with its completion.
constexpr int64_t kNeverCompleted = std::numeric_limits<int64_t>::max();
struct Operation {
  uint64_t process = 0;
  int64_t invoke_time = 0;
  int64_t complete_time = kNeverCompleted;  // kNeverCompleted for info
  Outcome outcome = Outcome::kInfo;
  Op op;                        // the completion's operation when there is one (it has the results)
  int file = 0;
  size_t invoke_line = 0;
  size_t complete_line = 0;     // 0 when the invoke was never completed
};

// Pairs each invoke with its process's next completion, in event order, and
// appends the operations to *operations in the order they were invoked.
// Nemesis events are skipped. `file_names` (may be empty) names the inputs
// in messages.
// Returns 0, or EINVAL with *error saying where and what is wrong: a
// completion with no open invoke, an invoke while the process's previous
// operation is open, a completion whose operation differs from its invoke's,
// an ok read without its result, times going back.
int pair_operations(const std::vector<Event>& events, const std::vector<std::string>& file_names,
                    std::vector<Operation>* operations, std::string* error);

// What a history holds, for the tool's summary.
struct HistorySummary {
  size_t operations = 0;
  size_t processes = 0;
  size_t keys = 0;
  size_t ok = 0, fail = 0, info = 0;
  size_t nemesis_events = 0;
  int64_t first_time = 0, last_time = 0;
};
HistorySummary summarize(const std::vector<Event>& events, const std::vector<Operation>& operations);

// "file:line" (or "line N" with no name) for messages about an event.
std::string event_place(int file, size_t line, const std::vector<std::string>& file_names);

// An operation for messages: "write x 5 by process 2, invoked at 1200 ns,
// ok at 1300 ns (a.hist:12)".
std::string describe_operation(const Operation& op, const std::vector<std::string>& file_names);

}  // namespace kestrune::histories

#endif
