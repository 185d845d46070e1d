#include "register_checker.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <unordered_set>


namespace kestrune::histories {
namespace {

struct RegisterState {
  bool present = false;
  int64_t value = 0;
  bool operator==(const RegisterState&) const = default;
};

std::string state_text(const RegisterState& s) { return s.present ? std::to_string(s.value) : "absent"; }

// Whether `op` can take effect on a register holding `state`, and what it
// holds after.
bool step(const RegisterState& state, const Op& op, RegisterState* after) {
  switch (op.kind) {
    case OpKind::kRead:
      *after = state;
      return op.present == state.present && (!op.present || op.value == state.value);
    case OpKind::kWrite:
      *after = {true, op.value};
      return true;
    case OpKind::kCas:
      if (!state.present || state.value != op.expected) return false;
      *after = {true, op.value};
      return true;
    case OpKind::kTxn:
      break;
  }
  return false;
}

// A configuration the search has explored: the set of operations taken into
// effect (as its two hashes) and the register's value.
struct Configuration {
  uint64_t set_hash_a = 0, set_hash_b = 0;
  RegisterState state;
  bool operator==(const Configuration&) const = default;
};
struct ConfigurationHash {
  size_t operator()(const Configuration& c) const {
    uint64_t h = c.set_hash_a ^ (static_cast<uint64_t>(c.state.value) * 0x9e3779b97f4a7c15ULL) ^
                 static_cast<uint64_t>(c.state.present);
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

// An operation as the search sees it: whether it must take effect, and by
// when.
struct SearchOp {
  const Operation* op = nullptr;
  bool must = true;
  int64_t deadline = kNeverCompleted;
};

// The operations of one key that the search considers: failed ones never
// took effect; a read whose result is unknown says nothing.
//
// Info writes (and compare-and-sets) are the costly part of histories with
// many lost connections, since each may take effect at any later point or
// never. Most need not float: one whose value no read saw and no
// compare-and-set expected can be left out, since whatever it did was
// overwritten before anyone could tell; and one whose value it alone wrote
// and an acknowledged operation saw must have taken effect before that
// operation completed, so it is searched as if it had completed then.
std::vector<SearchOp> relevant_operations(const std::vector<const Operation*>& all) {
  std::set<int64_t> observed;
  std::map<int64_t, int64_t> first_seen_by;  // value -> earliest completion of an ok operation that saw it
  std::map<int64_t, size_t> writers;         // value -> how many operations write it
  const auto saw = [&](int64_t value, const Operation* op) {
    observed.insert(value);
    if (op->outcome != Outcome::kOk) return;
    const auto [it, fresh] = first_seen_by.emplace(value, op->complete_time);
    if (!fresh) it->second = std::min(it->second, op->complete_time);
  };
  std::vector<const Operation*> info_cas;
  for (const Operation* op : all) {
    if (op->op.kind == OpKind::kRead && op->outcome == Outcome::kOk && op->op.present) saw(op->op.value, op);
    if (op->op.kind == OpKind::kCas && op->outcome == Outcome::kOk) saw(op->op.expected, op);
    if (op->op.kind == OpKind::kCas && op->outcome == Outcome::kInfo) info_cas.push_back(op);
    if (op->op.kind != OpKind::kRead) ++writers[op->op.value];
  }
  // An info compare-and-set needs the value it expects only if what it
  // wrote was seen: follow such chains to the end.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Operation* op : info_cas) {
      if (observed.count(op->op.value) != 0 && observed.count(op->op.expected) == 0) {
        saw(op->op.expected, op);
        grew = true;
      }
    }
  }
  std::vector<SearchOp> kept;
  for (const Operation* op : all) {
    if (op->outcome == Outcome::kFail) continue;
    if (op->op.kind == OpKind::kRead && op->outcome != Outcome::kOk) continue;
    if (op->outcome == Outcome::kOk) {
      kept.push_back({op, true, op->complete_time});
      continue;
    }
    if (op->op.kind == OpKind::kRead) continue;
    if (observed.count(op->op.value) == 0) continue;
    const auto seen = first_seen_by.find(op->op.value);
    if (writers[op->op.value] == 1 && seen != first_seen_by.end() && seen->second >= op->invoke_time) {
      kept.push_back({op, true, seen->second});
    } else {
      kept.push_back({op, false, kNeverCompleted});
    }
  }
  return kept;
}

// The search over one key's operations: a list of call and return entries
// in time order, from which operations taken into effect are unlinked (and
// linked back when the search backtracks).
class KeySearch {
 public:
  KeySearch(std::vector<SearchOp> search_ops, const RegisterCheckOptions& options) : options_(options) {
    for (const SearchOp& s : search_ops) {
      ops_.push_back(s.op);
      must_.push_back(s.must);
      deadline_.push_back(s.deadline);
    }
    build_entries();
  }

  void run(RegisterKeyResult* result) {
    result->operations = ops_.size();
    size_t remaining_ok = 0;
    for (bool must : must_) remaining_ok += must ? 1 : 0;

    std::mt19937_64 random(0x6b657374);  // fixed: the same history always searches the same way
    std::vector<uint64_t> mark_a(ops_.size()), mark_b(ops_.size());
    for (size_t i = 0; i < ops_.size(); ++i) {
      mark_a[i] = random();
      mark_b[i] = random();
    }

    struct Frame {
      size_t entry;
      RegisterState state;
    };
    std::vector<Frame> stack;
    std::unordered_set<Configuration, ConfigurationHash> explored;
    RegisterState state;
    uint64_t hash_a = 0, hash_b = 0;
    size_t entry = next_[kHead];
    uint64_t steps = 0;
    for (;;) {
      if (remaining_ok == 0) {
        result->verdict = Verdict::kValid;
        break;
      }
      if (++steps > options_.step_limit) {
        result->verdict = Verdict::kUnknown;
        result->explanation = "unknown: search limit (" + std::to_string(options_.step_limit) +
                              " steps) reached with " + std::to_string(remaining_ok) +
                              " operations that must take effect not yet placed";
        break;
      }
      if (entry != kEnd && is_call_[entry]) {
        const size_t op = op_of_[entry];
        RegisterState after;
        if (step(state, ops_[op]->op, &after)) {
          const Configuration next{hash_a ^ mark_a[op], hash_b ^ mark_b[op], after};
          if (explored.insert(next).second) {
            stack.push_back({entry, state});
            state = after;
            hash_a = next.set_hash_a;
            hash_b = next.set_hash_b;
            lift(entry);
            if (must_[op]) --remaining_ok;
            entry = next_[kHead];
            continue;
          }
        }
        entry = next_[entry];
        continue;
      }
      // An acknowledged operation's return: it must have taken effect by
      // now, and none of the open operations could go first. Backtrack.
      if (!have_deepest_ || stack.size() > deepest_) remember_deepest(entry, state, stack.size(), stack);
      if (stack.empty()) {
        result->verdict = Verdict::kInvalid;
        result->explanation = explain();
        break;
      }
      const Frame top = stack.back();
      stack.pop_back();
      const size_t op = op_of_[top.entry];
      state = top.state;
      hash_a ^= mark_a[op];
      hash_b ^= mark_b[op];
      unlift(top.entry);
      if (must_[op]) ++remaining_ok;
      entry = next_[top.entry];
    }
    result->steps = steps;
  }

 private:
  static constexpr size_t kHead = 0;
  static constexpr size_t kEnd = 0;  // the list is circular through the head

  void build_entries() {
    struct Entry {
      int64_t time;
      bool call;
      size_t op;
    };
    std::vector<Entry> entries;
    for (size_t i = 0; i < ops_.size(); ++i) {
      entries.push_back({ops_[i]->invoke_time, true, i});
      if (must_[i]) entries.push_back({deadline_[i], false, i});
    }
    // At equal times calls go first: operations that touch in time count as
    // concurrent, which never calls a valid history invalid.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.time != b.time) return a.time < b.time;
      return a.call && !b.call;
    });
    const size_t n = entries.size() + 1;
    next_.assign(n, kEnd);
    prev_.assign(n, kHead);
    is_call_.assign(n, false);
    op_of_.assign(n, 0);
    match_.assign(n, 0);
    std::vector<size_t> call_of(ops_.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t node = i + 1;
      is_call_[node] = entries[i].call;
      op_of_[node] = entries[i].op;
      if (entries[i].call) {
        call_of[entries[i].op] = node;
      } else {
        match_[call_of[entries[i].op]] = node;
      }
      prev_[node] = i;
      next_[i] = node;
    }
    next_[n - 1] = kHead;
    prev_[kHead] = n - 1;
  }

  void unlink(size_t node) {
    next_[prev_[node]] = next_[node];
    prev_[next_[node]] = prev_[node];
  }
  void relink(size_t node) {
    next_[prev_[node]] = node;
    prev_[next_[node]] = node;
  }
  void lift(size_t call) {
    unlink(call);
    if (match_[call] != 0) unlink(match_[call]);
  }
  void unlift(size_t call) {
    if (match_[call] != 0) relink(match_[call]);
    relink(call);
  }

  template <typename Stack>
  void remember_deepest(size_t blocked_return, const RegisterState& state, size_t depth, const Stack& stack) {
    have_deepest_ = true;
    deepest_ = depth;
    deepest_state_ = state;
    blocked_ = blocked_return == kEnd ? ops_.size() : op_of_[blocked_return];
    open_.clear();
    for (size_t e = next_[kHead]; e != kEnd && e != blocked_return; e = next_[e])
      if (is_call_[e] && op_of_[e] != blocked_) open_.push_back(op_of_[e]);
    last_effects_.clear();
    for (size_t i = stack.size(); i > 0 && last_effects_.size() < 3; --i) last_effects_.push_back(op_of_[stack[i - 1].entry]);
  }

  std::string explain() const {
    const auto& names = options_.file_names;
    std::string out = "not linearizable: at most " + std::to_string(deepest_) + " of the key's " +
                      std::to_string(ops_.size()) + " operations can take effect in order; the register then holds " +
                      state_text(deepest_state_);
    if (!last_effects_.empty()) {
      out += ", after";
      for (size_t i = last_effects_.size(); i > 0; --i)
        out += "\n      " + describe_operation(*ops_[last_effects_[i - 1]], names);
    } else {
      out += " (its initial value)";
    }
    if (blocked_ < ops_.size() && ops_[blocked_]->outcome == Outcome::kOk) {
      out += "\n    and this operation cannot take effect before it completed:\n      " +
             describe_operation(*ops_[blocked_], names);
    } else if (blocked_ < ops_.size()) {
      out += "\n    and this operation cannot take effect by " + std::to_string(deadline_[blocked_]) +
             " ns, when an acknowledged operation had seen the value it alone writes:\n      " +
             describe_operation(*ops_[blocked_], names);
    }
    if (!open_.empty()) {
      out += "\n    nor can it after any of the operations open then:";
      for (size_t op : open_) out += "\n      " + describe_operation(*ops_[op], names);
    }
    return out;
  }

  std::vector<const Operation*> ops_;
  std::vector<bool> must_;         // ok, or an info operation whose effect was seen
  std::vector<int64_t> deadline_;  // when a `must` operation must have taken effect by
  const RegisterCheckOptions& options_;
  std::vector<size_t> next_, prev_, op_of_, match_;
  std::vector<bool> is_call_;

  bool have_deepest_ = false;
  size_t deepest_ = 0;
  RegisterState deepest_state_;
  size_t blocked_ = 0;
  std::vector<size_t> open_, last_effects_;
};

}  // namespace

int check_registers(const std::vector<Operation>& operations, const RegisterCheckOptions& options,
                    RegisterCheckResult* result, std::string* error) {
  std::map<std::string, std::vector<const Operation*>> by_key;
  for (const Operation& op : operations) {
    if (op.op.kind == OpKind::kTxn) {
      *error = "a register history holds a transaction (process " + std::to_string(op.process) + " at " +
               std::to_string(op.invoke_time) + " ns): check it as a list history";
      return EINVAL;
    }
    by_key[op.op.key].push_back(&op);
  }
  *result = RegisterCheckResult();
  for (auto& [key, ops] : by_key) {
    RegisterKeyResult key_result;
    key_result.key = key;
    KeySearch search(relevant_operations(ops), options);
    search.run(&key_result);
    if (key_result.verdict == Verdict::kInvalid) {
      result->verdict = Verdict::kInvalid;
    } else if (key_result.verdict == Verdict::kUnknown && result->verdict == Verdict::kValid) {
      result->verdict = Verdict::kUnknown;
    }
    result->keys.push_back(std::move(key_result));
  }
  return 0;
}

}  // namespace kestrune::histories
