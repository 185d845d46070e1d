/*
 * Pairs the events of a history into operations with a start and an end, and puts operations into
 * words and counts. pair_operations goes through the events once and remembers the open operation
 * of each process; small helpers decide whether a completion belongs to its invoke and shows the
 * results it must. It stops at the first error, and the operations appended until then stay in the
 * output. summarize takes the events as well as the operations, because pairing drops the nemesis
 * events and their times.
 */
#include "history.h"

#include <cerrno>
#include <set>
#include <unordered_map>

#include "history_format.h"

namespace kestrune::histories {
namespace {

// Compares only what the client sent, since an invoke cannot know what a read will see: "read x"
// matches "read x 5", but "write x 5" does not match "write x 6".
bool same_operation(const Op& invoked, const Op& completed) {
  if (invoked.kind != completed.kind) return false;
  switch (invoked.kind) {
    case OpKind::kRead: return invoked.key == completed.key;
    case OpKind::kWrite: return invoked.key == completed.key && invoked.value == completed.value;
    case OpKind::kCas:
      return invoked.key == completed.key && invoked.expected == completed.expected &&
             invoked.value == completed.value;
    case OpKind::kTxn:
      // Steps are matched by position, so their order counts. Equal sizes also keep the index
      // below inside both vectors.
      if (invoked.micro.size() != completed.micro.size()) return false;
      for (size_t i = 0; i < invoked.micro.size(); ++i) {
        const MicroOp& a = invoked.micro[i];
        const MicroOp& b = completed.micro[i];
        if (a.kind != b.kind || a.key != b.key) return false;
        if (a.kind == MicroKind::kAppend && a.element != b.element) return false;
      }
      return true;
  }
  return false;
}

// Writes and cas have no result to show and pass. A transaction needs a list for each of its
// reads, and an empty list counts as one.
bool has_all_results(const Op& op) {
  if (op.kind == OpKind::kRead) return op.has_result;
  if (op.kind != OpKind::kTxn) return true;
  for (const MicroOp& m : op.micro)
    if (m.kind == MicroKind::kRead && !m.has_result) return false;
  return true;
}

// Only completions come here: pair_operations has dealt with invokes before it calls this.
Outcome outcome_of(EventType type) {
  switch (type) {
    case EventType::kOk: return Outcome::kOk;
    case EventType::kFail: return Outcome::kFail;
    default: return Outcome::kInfo;
  }
}

}  // namespace

std::string event_place(int file, size_t line, const std::vector<std::string>& file_names) {
  if (line == 0) return "event built in code";
  const auto index = static_cast<size_t>(file);
  // An index outside file_names, or an empty name, falls through to "line N". A negative index
  // turns into a huge size_t and so counts as outside.
  if (index < file_names.size() && !file_names[index].empty()) return file_names[index] + ":" + std::to_string(line);
  return "line " + std::to_string(line);
}

std::string describe_operation(const Operation& op, const std::vector<std::string>& file_names) {
  std::string out = format_op(op.op) + " by process " + std::to_string(op.process) + ", invoked at " +
                    std::to_string(op.invoke_time) + " ns, ";
  switch (op.outcome) {
    case Outcome::kOk: out += "ok at " + std::to_string(op.complete_time) + " ns"; break;
    case Outcome::kFail: out += "failed at " + std::to_string(op.complete_time) + " ns"; break;
    case Outcome::kInfo: out += "indeterminate"; break;
  }
  if (op.invoke_line != 0) out += " (" + event_place(op.file, op.invoke_line, file_names) + ")";
  return out;
}

int pair_operations(const std::vector<Event>& events, const std::vector<std::string>& file_names,
                    std::vector<Operation>* operations, std::string* error) {
  // Holds indexes, not pointers, because push_back may move the operations. A process has an entry
  // only between its invoke and its completion.
  std::unordered_map<uint64_t, size_t> open;  // process -> its open operation's index in *operations
  bool have_previous = false;
  int64_t previous_time = 0;
  for (const Event& e : events) {
    const auto fail = [&](const std::string& what) {
      *error = event_place(e.file, e.line, file_names) + ": " + what;
      return EINVAL;
    };
    // Equal times are allowed. Nemesis events take part in this check, as they are skipped only
    // after it.
    if (have_previous && e.time < previous_time)
      return fail("time " + std::to_string(e.time) + " is before the previous event's " +
                  std::to_string(previous_time));
    have_previous = true;
    previous_time = e.time;
    if (e.nemesis) continue;

    const std::string process = "process " + std::to_string(e.process);
    const auto it = open.find(e.process);
    if (e.type == EventType::kInvoke) {
      if (it != open.end()) {
        const Operation& previous = (*operations)[it->second];
        return fail(process + " invokes \"" + format_op(e.op) + "\" while its \"" + format_op(previous.op) +
                    "\" from " + event_place(previous.file, previous.invoke_line, file_names) + " is still open");
      }
      // Outcome and completion time keep their defaults, info and kNeverCompleted, so an operation
      // still open when the events run out is already right without a last pass.
      Operation op;
      op.process = e.process;
      op.invoke_time = e.time;
      op.op = e.op;
      op.file = e.file;
      op.invoke_line = e.line;
      // Taken before the push, the size is the index the new operation is about to get. It also
      // holds when *operations was not empty at the start.
      open.emplace(e.process, operations->size());
      operations->push_back(std::move(op));
      continue;
    }
    if (it == open.end()) return fail(process + " completes \"" + format_op(e.op) + "\" that it never invoked");
    Operation& op = (*operations)[it->second];
    if (!same_operation(op.op, e.op))
      return fail(process + " completes \"" + format_op(e.op) + "\" but invoked \"" + format_op(op.op) + "\" at " +
                  event_place(op.file, op.invoke_line, file_names));
    // Only ok demands results: a failed or indeterminate read may have seen nothing.
    if (e.type == EventType::kOk && !has_all_results(e.op))
      return fail("an ok read must say what it saw: \"" + format_op(e.op) + "\"");
    op.outcome = outcome_of(e.type);
    // An info operation may take effect at any time after its invoke, so it
    // stays open to the end of the history.
    op.complete_time = op.outcome == Outcome::kInfo ? kNeverCompleted : e.time;
    op.complete_line = e.line;
    // Replaces the invoke's operation to bring in the results, so it has to come after the
    // comparison above.
    op.op = e.op;
    // Info closes the entry too: the process may invoke again although its old operation never
    // gets an end time.
    open.erase(it);
  }
  return 0;
}

HistorySummary summarize(const std::vector<Event>& events, const std::vector<Operation>& operations) {
  HistorySummary s;
  std::set<uint64_t> processes;
  std::set<std::string> keys;
  for (const Event& e : events) {
    if (e.nemesis) ++s.nemesis_events;
  }
  if (!events.empty()) {
    // Relies on the events being in time order. Nemesis events count towards the span.
    s.first_time = events.front().time;
    s.last_time = events.back().time;
  }
  for (const Operation& op : operations) {
    ++s.operations;
    processes.insert(op.process);
    // A transaction names its keys in its steps; op.key belongs to the other kinds.
    if (op.op.kind == OpKind::kTxn) {
      for (const MicroOp& m : op.op.micro) keys.insert(m.key);
    } else {
      keys.insert(op.op.key);
    }
    switch (op.outcome) {
      case Outcome::kOk: ++s.ok; break;
      case Outcome::kFail: ++s.fail; break;
      case Outcome::kInfo: ++s.info; break;
    }
  }
  s.processes = processes.size();
  s.keys = keys.size();
  return s;
}

}  // namespace kestrune::histories
