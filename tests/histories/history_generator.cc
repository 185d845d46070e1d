/*
 * Produces random histories with a known verdict, and damages them in known ways. simulate() plays
 * a set of client processes against a model held in memory: the model's invent() makes an
 * operation when it is invoked, and apply() later takes it into effect and fills in what it read.
 * Because the effect falls between invoke and completion, the histories are concurrent yet agree
 * with the model. The inject functions then edit the results of such a history so that it
 * contradicts its own order of events; they return false, changing nothing, when they find no
 * place to do so.
 */
#include "history_generator.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>

namespace kestrune::histories {
namespace {

using Random = std::mt19937_64;

double uniform(Random& random) { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }
// n must not be zero, as it is the divisor; this is why the models and simulate() raise the
// options they pass here to at least 1.
size_t below(Random& random, size_t n) { return static_cast<size_t>(random() % n); }

// The invocation's form of an operation: what the client knew before it ran
// (no results).
Op without_results(Op op) {
  op.has_result = false;
  op.present = false;
  // For a read, value is a result. For a write or cas it is an argument the client chose, so it
  // stays.
  if (op.kind == OpKind::kRead) op.value = 0;
  for (MicroOp& m : op.micro) {
    m.has_result = false;
    m.seen.clear();
  }
  return op;
}

// Registers that hold one integer or are absent. Each write and cas takes its new value from
// next_value_, which never repeats, so a value read points to the one operation that wrote it;
// inject_stale_read relies on this.
class RegisterModel {
 public:
  explicit RegisterModel(size_t keys) : keys_(keys) {}

  Op invent(Random& random, size_t /*process*/) {
    Op op;
    op.key = "k" + std::to_string(below(random, keys_));
    const double u = uniform(random);
    if (u < 0.5) {
      op.kind = OpKind::kRead;
    } else if (u < 0.8) {
      op.kind = OpKind::kWrite;
      op.value = next_value_++;
    } else {
      op.kind = OpKind::kCas;
      const auto it = values_.find(op.key);
      // Mostly the value it holds now (it may change before the cas takes
      // effect), else an old one, which fails.
      op.expected = it != values_.end() && uniform(random) < 0.7 ? it->second
                                                                : static_cast<int64_t>(below(random, static_cast<size_t>(next_value_)));
      // Taken after expected is drawn, so the cas never expects its own new value. With
      // next_value_ at 4, an old value is drawn from 0 to 3; 0 is never written, as the counter
      // starts at 1.
      op.value = next_value_++;
    }
    return op;
  }

  // Takes `op` into effect, filling in its results; false when a cas found
  // another value (and so did nothing).
  bool apply(Op* op, size_t /*process*/) {
    const auto it = values_.find(op->key);
    switch (op->kind) {
      case OpKind::kRead:
        op->has_result = true;
        op->present = it != values_.end();
        op->value = op->present ? it->second : 0;
        return true;
      case OpKind::kWrite:
        values_[op->key] = op->value;
        return true;
      case OpKind::kCas:
        // A cas on an absent key fails whatever it expects, and a failed one leaves the register
        // as it was.
        if (it == values_.end() || it->second != op->expected) return false;
        it->second = op->value;
        return true;
      case OpKind::kTxn:
        break;
    }
    return false;
  }

 private:
  size_t keys_;
  int64_t next_value_ = 1;
  std::map<std::string, int64_t> values_;
};

// Serializable: a transaction takes effect all at once when it is applied.
// Snapshot isolation: it reads the lists as they were when it was invoked
// (and its own appends), and at its commit fails if another transaction
// appended to one of its keys and committed since (first committer wins).
class ListModel {
 public:
  // The minimum of 1 keeps transactions and active_ from being empty. snapshots_ gets the same
  // minimum as the process count in simulate(), so any process number there is a valid index.
  explicit ListModel(const GeneratorOptions& o)
      : max_length_(std::max<size_t>(o.max_txn_length, 1)),
        appends_per_key_(std::max<size_t>(o.appends_per_key, 1)),
        snapshot_isolation_(o.snapshot_isolation),
        snapshots_(std::max<size_t>(o.processes, 1)) {
    for (size_t i = 0; i < std::max<size_t>(o.keys, 1); ++i) active_.push_back(next_key_++);
  }

  Op invent(Random& random, size_t process) {
    Op op;
    op.kind = OpKind::kTxn;
    const size_t length = 1 + below(random, max_length_);
    for (size_t i = 0; i < length; ++i) {
      MicroOp m;
      const size_t slot = below(random, active_.size());
      m.key = "k" + std::to_string(active_[slot]);
      if (uniform(random) < 0.5) {
        m.kind = MicroKind::kAppend;
        // Elements count up from 0 for each key and are fixed at invocation, so a key and element
        // name one append. Transactions may take effect in another order or fail, so lists can be
        // out of order or have gaps.
        m.element = next_element_[m.key]++;
        // A key that has had its appends gives way to a fresh one, so lists
        // stay short as they do in the workload.
        if (static_cast<size_t>(m.element) + 1 >= appends_per_key_) active_[slot] = next_key_++;
      } else {
        m.kind = MicroKind::kRead;
      }
      op.micro.push_back(std::move(m));
    }
    if (snapshot_isolation_) {
      // One snapshot per process is enough, since a process has one operation open at a time. The
      // lists are copied, so later commits don't show in them.
      Snapshot& s = snapshots_[process];
      s.lists.clear();
      for (const MicroOp& m : op.micro) s.lists[m.key] = lists_[m.key];
      s.taken_at = commits_;
    }
    return op;
  }

  bool apply(Op* op, size_t process) {
    if (!snapshot_isolation_) {
      for (MicroOp& m : op->micro) {
        // Works on the shared list directly, in micro-operation order, so a read sees the appends
        // placed before it in its own transaction.
        auto& list = lists_[m.key];
        if (m.kind == MicroKind::kAppend) {
          list.push_back(m.element);
        } else {
          m.has_result = true;
          m.seen = list;
        }
      }
      return true;
    }
    Snapshot& s = snapshots_[process];
    // Checked for all appended keys before anything changes, so a refused transaction leaves no
    // trace. With taken_at 4, a key last appended to by commit 5 refuses it; with taken_at 5 it
    // passes. Keys that are only read are not checked, which snapshot isolation allows.
    for (const MicroOp& m : op->micro)
      if (m.kind == MicroKind::kAppend && last_commit_[m.key] > s.taken_at) return false;
    for (MicroOp& m : op->micro) {
      // Appends go to the private copy first so that later reads in the transaction see them; the
      // loop after the commit repeats them on the shared lists.
      auto& list = s.lists[m.key];
      if (m.kind == MicroKind::kAppend) {
        list.push_back(m.element);
      } else {
        m.has_result = true;
        m.seen = list;
      }
    }
    // Raised before it is stored in last_commit_, so a commit's number is greater than the
    // taken_at of every snapshot taken before it.
    ++commits_;
    for (const MicroOp& m : op->micro) {
      if (m.kind != MicroKind::kAppend) continue;
      lists_[m.key].push_back(m.element);
      last_commit_[m.key] = commits_;
    }
    return true;
  }

 private:
  struct Snapshot {
    std::map<std::string, std::vector<int64_t>> lists;  // the keys the transaction touches
    uint64_t taken_at = 0;                              // commits before it
  };

  size_t max_length_, appends_per_key_;
  bool snapshot_isolation_;
  std::vector<Snapshot> snapshots_;  // by process
  std::vector<size_t> active_;
  size_t next_key_ = 0;
  uint64_t commits_ = 0;
  std::map<std::string, uint64_t> last_commit_;
  std::map<std::string, int64_t> next_element_;
  std::map<std::string, std::vector<int64_t>> lists_;
};

// Each step picks a random process and moves it one stage on: invoke, then take effect or get
// lost, then complete. Taking effect emits no event, so the steps of other processes can fall on
// either side of it. All choices come from one generator, so an added or removed draw changes the
// history a seed gives.
template <typename Model>
std::vector<Event> simulate(const GeneratorOptions& o, Model& model) {
  struct Pending {
    bool active = false;
    Op op;
    bool applied = false;
    bool refused = false;
  };
  Random random(o.seed);
  const size_t processes = std::max<size_t>(o.processes, 1);
  std::vector<Pending> pending(processes);
  std::vector<Event> events;
  int64_t time = 1'000'000'000;
  const auto emit = [&](size_t p, EventType type, const Op& op) {
    Event e;
    e.process = p;
    e.time = time;
    e.type = type;
    e.op = op;
    events.push_back(std::move(e));
  };
  size_t invoked = 0;
  while (invoked < o.operations) {
    // Grows by 1 to 1000 each step, so no two events share a time and the order of the events is
    // the order of their times.
    time += 1 + static_cast<int64_t>(below(random, 1000));
    const size_t p = below(random, processes);
    Pending& s = pending[p];
    if (!s.active) {
      s = Pending{true, model.invent(random, p), false, false};
      emit(p, EventType::kInvoke, s.op);
      ++invoked;
      continue;
    }
    if (!s.applied && !s.refused) {
      // One draw decides among three fates. With fail_rate 0.1 and info_rate 0.2, below 0.1 fails,
      // from 0.1 to 0.2 is lost, and the rest reaches the model. Neither of the first two calls
      // apply(), so s.op holds no results yet.
      const double u = uniform(random);
      if (u < o.fail_rate) {
        emit(p, EventType::kFail, s.op);
        s.active = false;
      } else if (u < o.fail_rate + o.info_rate / 2) {
        emit(p, EventType::kInfo, s.op);  // lost on the way: never took effect
        s.active = false;
      } else if (model.apply(&s.op, p)) {
        s.applied = true;
      } else {
        s.refused = true;
      }
      // The completion waits until this process is picked again, leaving room for other operations
      // between the effect and the answer.
      continue;
    }
    if (s.refused) {
      emit(p, EventType::kFail, without_results(s.op));
    } else if (uniform(random) < o.info_rate / 2) {
      // The other half of info_rate. The results are stripped because the client never got them,
      // though other processes may already have read the effect.
      emit(p, EventType::kInfo, without_results(s.op));  // took effect, but the answer was lost
    } else {
      emit(p, EventType::kOk, s.op);
    }
    s.active = false;
  }
  // The end of the run: even processes finish what they were doing; odd
  // ones stop with it open, whether it took effect or not.
  for (size_t p = 0; p < processes; ++p) {
    Pending& s = pending[p];
    if (!s.active) continue;
    time += 1 + static_cast<int64_t>(below(random, 1000));
    if (!s.applied && !s.refused) {
      // Applied for odd processes too, although they emit nothing: a later process in this loop
      // may read the effect of an operation that stays open, which a checker has to accept.
      if (model.apply(&s.op, p)) {
        s.applied = true;
      } else {
        s.refused = true;
      }
    }
    if (p % 2 == 1) continue;
    emit(p, s.refused ? EventType::kFail : EventType::kOk, s.refused ? without_results(s.op) : s.op);
  }
  return events;
}

// Each operation's invoke and completion, as indices into the events
// (completion SIZE_MAX when there is none).
struct EventPair {
  size_t invoke = 0;
  size_t complete = static_cast<size_t>(-1);
};
// Expects at most one open operation per process, as simulate() produces. open maps a process to
// its index in pairs, not to a pointer, because pairs moves as it grows. A completion without an
// open invoke is skipped.
std::vector<EventPair> pairs_of(const std::vector<Event>& events) {
  std::vector<EventPair> pairs;
  std::map<uint64_t, size_t> open;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].nemesis) continue;
    if (events[i].type == EventType::kInvoke) {
      open[events[i].process] = pairs.size();
      pairs.push_back({i});
    } else if (const auto it = open.find(events[i].process); it != open.end()) {
      pairs[it->second].complete = i;
      open.erase(it);
    }
  }
  return pairs;
}

bool ok(const std::vector<Event>& events, const EventPair& p) {
  return p.complete != static_cast<size_t>(-1) && events[p.complete].type == EventType::kOk;
}

}  // namespace

std::vector<Event> generate_register_history(const GeneratorOptions& options) {
  RegisterModel model(std::max<size_t>(options.keys, 1));
  return simulate(options, model);
}

std::vector<Event> generate_list_history(const GeneratorOptions& options) {
  ListModel model(options);
  return simulate(options, model);
}

// Makes one ok read return a value that was overwritten before it began. Say w1 wrote 1 and
// completed at 200, w2 wrote 2 from 300 to 400, and a read invoked at 500 saw 2: it is changed to
// 1. Only ok operations serve, because the argument needs known completion times.
bool inject_stale_read(std::vector<Event>* events, uint64_t seed) {
  const std::vector<EventPair> pairs = pairs_of(*events);
  std::vector<const EventPair*> writes, reads;
  for (const EventPair& p : pairs) {
    if (!ok(*events, p)) continue;
    const Op& op = (*events)[p.complete].op;
    if (op.kind == OpKind::kWrite) writes.push_back(&p);
    if (op.kind == OpKind::kRead) reads.push_back(&p);
  }
  Random random(seed);
  std::shuffle(reads.begin(), reads.end(), random);
  const auto invoked = [&](const EventPair* p) { return (*events)[p->invoke].time; };
  const auto completed = [&](const EventPair* p) { return (*events)[p->complete].time; };
  for (const EventPair* r : reads) {
    Op& read = (*events)[r->complete].op;
    // w1 then w2 (w2 invoked after w1 completed), both before the read
    // began: no linearization lets the read see w1's value.
    for (const EventPair* w2 : writes) {
      const Op& second = (*events)[w2->complete].op;
      if (second.key != read.key || completed(w2) >= invoked(r)) continue;
      for (const EventPair* w1 : writes) {
        const Op& first = (*events)[w1->complete].op;
        if (first.key != read.key || completed(w1) >= invoked(w2)) continue;
        // The read already holds this value, so writing it again would leave the history
        // unchanged.
        if (read.present && read.value == first.value) continue;
        read.present = true;
        read.value = first.value;
        return true;
      }
    }
  }
  return false;
}

// Removes an acknowledged append from every read of its key, as if it had never reached the list.
// The reads still agree with each other: losing element 1 turns [0 1 2] and [0 1 2 3] into [0 2]
// and [0 2 3].
bool inject_lost_append(std::vector<Event>* events, uint64_t seed) {
  const std::vector<EventPair> pairs = pairs_of(*events);
  std::vector<std::pair<std::string, int64_t>> candidates;
  for (const EventPair& a : pairs) {
    if (!ok(*events, a)) continue;
    const int64_t acknowledged = (*events)[a.complete].time;
    for (const MicroOp& m : (*events)[a.complete].op.micro) {
      if (m.kind != MicroKind::kAppend) continue;
      // Some ok transaction must read the key after starting later than the acknowledgement.
      // Without one, the append could be ordered after all the reads and its absence would prove
      // nothing.
      const bool read_later = std::any_of(pairs.begin(), pairs.end(), [&](const EventPair& r) {
        if (!ok(*events, r) || (*events)[r.invoke].time <= acknowledged) return false;
        const auto& micro = (*events)[r.complete].op.micro;
        return std::any_of(micro.begin(), micro.end(),
                           [&](const MicroOp& x) { return x.kind == MicroKind::kRead && x.key == m.key; });
      });
      if (read_later) candidates.emplace_back(m.key, m.element);
    }
  }
  if (candidates.empty()) return false;
  Random random(seed);
  const auto& [key, element] = candidates[below(random, candidates.size())];
  for (Event& e : *events)
    for (MicroOp& m : e.op.micro)
      if (m.kind == MicroKind::kRead && m.key == key) std::erase(m.seen, element);
  return true;
}

// Shortens one read to a prefix that lacks an element acknowledged before its transaction began.
// Unlike inject_lost_append, it leaves other reads as they are, so the element still shows
// elsewhere if others saw it.
bool inject_stale_list_read(std::vector<Event>* events, uint64_t seed) {
  const std::vector<EventPair> pairs = pairs_of(*events);
  // Who appended each (key, element), and when it was acknowledged.
  std::map<std::pair<std::string, int64_t>, int64_t> acknowledged;
  for (const EventPair& a : pairs) {
    if (!ok(*events, a)) continue;
    for (const MicroOp& m : (*events)[a.complete].op.micro)
      if (m.kind == MicroKind::kAppend) acknowledged[{m.key, m.element}] = (*events)[a.complete].time;
  }
  struct Candidate {
    size_t event, micro, cut;
  };
  std::vector<Candidate> candidates;
  for (const EventPair& r : pairs) {
    if (!ok(*events, r)) continue;
    const int64_t began = (*events)[r.invoke].time;
    const auto& micro = (*events)[r.complete].op.micro;
    for (size_t i = 0; i < micro.size(); ++i) {
      const MicroOp& m = micro[i];
      if (m.kind != MicroKind::kRead) continue;
      const bool appends_key = std::any_of(micro.begin(), micro.end(), [&](const MicroOp& x) {
        return x.kind == MicroKind::kAppend && x.key == m.key;
      });
      // A transaction sees its own appends, so cutting such a read could drop one of them and make
      // a different anomaly from a stale read.
      if (appends_key) continue;
      for (size_t j = 0; j < m.seen.size(); ++j) {
        const auto it = acknowledged.find({m.key, m.seen[j]});
        // The cut j is the length kept. For [0 1 2] acknowledged at 100, 200 and 350 and a
        // transaction begun at 300, cuts 0 and 1 qualify, giving [] and [0]. Cut 2 does not:
        // element 2 was still unacknowledged, so missing it would be allowed.
        if (it != acknowledged.end() && it->second < began) candidates.push_back({r.complete, i, j});
      }
    }
  }
  if (candidates.empty()) return false;
  Random random(seed);
  const Candidate& c = candidates[below(random, candidates.size())];
  (*events)[c.event].op.micro[c.micro].seen.resize(c.cut);
  return true;
}

}  // namespace kestrune::histories
