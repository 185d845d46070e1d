/*
 * Turns a list of transactions into named list-append anomalies and a verdict. The appends are
 * indexed first, then the reads of ok transactions, and from these it settles which transactions
 * count as committed; the later passes lean on all three. For each key the longest read becomes
 * the version order, and the dependencies it implies go into one graph shared by all keys. Cycles
 * are searched only once the keys and, if asked, real time have added their edges. Anomalies
 * gather in one list along the way and are sorted into a fixed order of names at the end.
 */
#include "list_append_checker.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "dependency_graph.h"

namespace kestrune::histories {
namespace {

// The order anomalies are reported in.
const char* const kAnomalyOrder[] = {
    "G0", "G1c", "G-single", "G2", "G0-realtime", "G1c-realtime", "G-single-realtime", "G2-realtime",
    "G1a", "G1b", "duplicate-elements", "phantom-element", "incompatible-order", "lost-write"};

// Where an element was appended: txn indexes the operations, micro the micro-operations inside
// that one. One record per element is enough because index_appends refuses an element appended
// twice to a key.
struct Appender {
  size_t txn = 0;
  size_t micro = 0;
  bool last_of_txn = false;  // the transaction's last append to this key
};

// Points at a read instead of copying its list; micro() fetches the list when a pass needs it.
struct Read {
  size_t txn = 0;
  size_t micro = 0;
  bool compatible = true;  // a prefix of the key's version order
};

// What is known of one key. Without any read, order and position stay empty, and an element of the
// order that a read holds twice keeps its first place.
struct KeyData {
  std::string name;
  std::unordered_map<int64_t, Appender> appenders;
  std::vector<Read> reads;     // of ok transactions
  std::vector<int64_t> order;  // the longest read: the version order as far as anyone saw it
  std::unordered_map<int64_t, size_t> position;  // element -> its place in `order`
};

// Prints the tail of a long list, since that is the end where successive reads differ. A read of 1
// to 10 comes out as "[... 3 4 5 6 7 8 9 10] (10 elements)".
std::string list_text(const std::vector<int64_t>& list) {
  constexpr size_t kShown = 8;
  std::string out = "[";
  const size_t from = list.size() > kShown ? list.size() - kShown : 0;
  if (from > 0) out += "... ";
  for (size_t i = from; i < list.size(); ++i) out += (i == from ? "" : " ") + std::to_string(list[i]);
  out += "]";
  if (from > 0) out += " (" + std::to_string(list.size()) + " elements)";
  return out;
}

// Holds the state of one check. An operation's index serves as its graph node, its slot in
// committed_ and its T number in explanations, so these must stay aligned. The passes add to the
// members and run moves the anomalies out, so an instance is good for a single run.
class ListAnalysis {
 public:
  ListAnalysis(const std::vector<Operation>& ops, const ListCheckOptions& options)
      : ops_(ops), options_(options), graph_(ops.size()) {}

  int run(ListCheckResult* result, std::string* error) {
    if (int status = index_appends(error); status != 0) return status;
    index_reads();
    decide_committed();
    // The order inside the loop matters: derive_order fills order and position and marks
    // incompatible reads, and the two steps after it depend on that.
    for (KeyData& k : keys_) {
      check_read_contents(k);
      derive_order(k);
      add_key_edges(k);
      check_lost_writes(k);
    }
    if (options_.realtime) add_realtime_edges();
    bool incomplete = false;
    for (const Cycle& c : find_cycles(graph_, options_.realtime, options_.search_limit, &incomplete))
      report(c.name, "", explain_cycle(c));
    result->search_incomplete = incomplete;

    result->committed = static_cast<size_t>(std::count(committed_.begin(), committed_.end(), true));
    // Only names listed in kAnomalyOrder are carried over, and the verdict is taken from what was
    // carried over. A new kind of anomaly must therefore be added to that table too.
    for (const char* name : kAnomalyOrder) {
      for (ListAnomaly& a : anomalies_) {
        if (a.name == name) result->anomalies.push_back(std::move(a));
      }
    }
    // A stopped search makes the verdict unknown, but a forbidden anomaly found anyway still makes
    // it invalid.
    result->verdict = incomplete ? Verdict::kUnknown : Verdict::kValid;
    for (const ListAnomaly& a : result->anomalies)
      if (a.forbidden) result->verdict = Verdict::kInvalid;
    return 0;
  }

 private:
  const MicroOp& micro(size_t txn, size_t index) const { return ops_[txn].op.micro[index]; }

  std::string txn_text(size_t txn) const {
    return "T" + std::to_string(txn) + " " + describe_operation(ops_[txn], options_.file_names);
  }

  void report(const std::string& name, const std::string& key, std::string explanation) {
    anomalies_.push_back({name, level_forbids(options_.level, name), key, std::move(explanation)});
  }

  // Gives keys dense ids in the order they are first met. The ids stay good as keys_ grows, but a
  // reference into keys_ may not survive the push_back, so callers index again after the call.
  uint32_t key_id(const std::string& name) {
    const auto [it, fresh] = key_ids_.emplace(name, static_cast<uint32_t>(keys_.size()));
    if (fresh) keys_.push_back(KeyData{name, {}, {}, {}, {}});
    return it->second;
  }

  // Indexes appends of every outcome, failed ones included, so that a read of a failed append can
  // be told from a read of an element nobody appended.
  int index_appends(std::string* error) {
    for (size_t t = 0; t < ops_.size(); ++t) {
      const Operation& op = ops_[t];
      if (op.op.kind != OpKind::kTxn) {
        *error = "a list history holds a register operation (process " + std::to_string(op.process) + " at " +
                 std::to_string(op.invoke_time) + " ns): check it as a register history";
        return EINVAL;
      }
      std::unordered_set<std::string> later;  // keys this transaction appends to again after
      // Goes backwards so that `later` already holds the keys appended to further on. With "append
      // x 1; append x 2", element 2 is met first and is marked last_of_txn; element 1 then finds x
      // in `later` and is not.
      for (size_t m = op.op.micro.size(); m > 0; --m) {
        const MicroOp& mo = op.op.micro[m - 1];
        // Registers the key for reads as well, because index_reads looks it up with at(), which
        // throws on an unknown key.
        const uint32_t k = key_id(mo.key);
        if (mo.kind != MicroKind::kAppend) continue;
        const auto [it, fresh] = keys_[k].appenders.emplace(mo.element, Appender{t, m - 1, later.count(mo.key) == 0});
        if (!fresh) {
          *error = "element " + std::to_string(mo.element) + " is appended to " + mo.key + " twice, by " +
                   txn_text(it->second.txn) + " and by " + txn_text(t) +
                   ": the analysis needs elements unique per key";
          return EINVAL;
        }
        later.insert(mo.key);
      }
    }
    return 0;
  }

  void index_reads() {
    for (size_t t = 0; t < ops_.size(); ++t) {
      // Only an ok transaction's reads are evidence; what an info or failed one may have read is
      // not used.
      if (ops_[t].outcome != Outcome::kOk) continue;
      const auto& micros = ops_[t].op.micro;
      for (size_t m = 0; m < micros.size(); ++m)
        if (micros[m].kind == MicroKind::kRead && micros[m].has_result)
          keys_[key_ids_.at(micros[m].key)].reads.push_back({t, m, true});
    }
  }

  // Ok transactions committed; info ones did if anyone saw their appends.
  void decide_committed() {
    // One pass over the reads suffices: an info transaction's own reads were never indexed, so
    // marking it committed brings no new reads to look at.
    committed_.assign(ops_.size(), false);
    for (size_t t = 0; t < ops_.size(); ++t) committed_[t] = ops_[t].outcome == Outcome::kOk;
    for (const KeyData& k : keys_)
      for (const Read& r : k.reads)
        for (int64_t e : micro(r.txn, r.micro).seen) {
          const auto it = k.appenders.find(e);
          // A failed transaction stays uncommitted even when a read saw its append; that is
          // reported as G1a and gives no edges.
          if (it != k.appenders.end() && ops_[it->second.txn].outcome == Outcome::kInfo) committed_[it->second.txn] = true;
        }
  }

  // Reports each kind of bad content at most once per read, with its first offending element, so a
  // badly broken read does not flood the result.
  void check_read_contents(const KeyData& k) {
    for (const Read& r : k.reads) {
      const auto& seen = micro(r.txn, r.micro).seen;
      std::unordered_set<int64_t> elements;
      bool duplicate = false, phantom = false, aborted = false;
      for (int64_t e : seen) {
        if (!elements.insert(e).second && !duplicate) {
          duplicate = true;
          report("duplicate-elements", k.name,
                 "key " + k.name + ": " + txn_text(r.txn) + "\n    read element " + std::to_string(e) +
                     " more than once: " + list_text(seen));
        }
        const auto it = k.appenders.find(e);
        if (it == k.appenders.end()) {
          if (!phantom) {
            phantom = true;
            report("phantom-element", k.name,
                   "key " + k.name + ": " + txn_text(r.txn) + "\n    read element " + std::to_string(e) +
                       ", which no transaction appended");
          }
        } else if (ops_[it->second.txn].outcome == Outcome::kFail && !aborted) {
          aborted = true;
          report("G1a", k.name,
                 "key " + k.name + ": " + txn_text(r.txn) + "\n    read element " + std::to_string(e) +
                     " of the failed " + txn_text(it->second.txn));
        }
      }
    }
  }

  // The version order is the longest read; a read that is not a prefix of
  // it is reported, and left out of what follows.
  void derive_order(KeyData& k) {
    const std::vector<int64_t>* longest = nullptr;
    size_t longest_txn = 0;
    for (const Read& r : k.reads) {
      const auto& seen = micro(r.txn, r.micro).seen;
      // Strictly longer, so among reads of equal length the first indexed one sets the order.
      if (longest == nullptr || seen.size() > longest->size()) {
        longest = &seen;
        longest_txn = r.txn;
      }
    }
    if (longest == nullptr) return;
    k.order = *longest;
    for (size_t i = 0; i < k.order.size(); ++i) k.position.emplace(k.order[i], i);
    for (Read& r : k.reads) {
      const auto& seen = micro(r.txn, r.micro).seen;
      // The three-iterator form needs the second range to be at least as long as the first, which
      // holds because the order is the longest read. For a read [2 1] against the order [1 2] it
      // stops at position 0, counted from zero.
      const auto diverge = std::mismatch(seen.begin(), seen.end(), k.order.begin());
      if (diverge.first == seen.end()) continue;
      // Keeps the read out of the edges; check_lost_writes still searches its list for missing
      // elements.
      r.compatible = false;
      const auto at = static_cast<size_t>(diverge.first - seen.begin());
      report("incompatible-order", k.name,
             "key " + k.name + ": neither read is a prefix of the other; at position " + std::to_string(at) +
                 " one holds " + std::to_string(seen[at]) + ", the other " + std::to_string(k.order[at]) + "\n    " +
                 txn_text(r.txn) + "\n      read " + list_text(seen) + "\n    " + txn_text(longest_txn) +
                 "\n      read " + list_text(k.order));
    }
  }

  // The committed transaction that appended `element`, if any.
  bool writer(const KeyData& k, int64_t element, size_t* txn) const {
    // Phantom elements and those of uncommitted transactions have no writer here. *txn is then
    // left alone, so callers must test the return value first.
    const auto it = k.appenders.find(element);
    if (it == k.appenders.end() || !committed_[it->second.txn]) return false;
    *txn = it->second.txn;
    return true;
  }

  void add_key_edges(const KeyData& k) {
    const uint32_t key = key_ids_.at(k.name);
    // Only neighbours are linked, the rest following through the chain: the order [1 2 3] gives
    // edges from 1's writer to 2's and from 2's to 3's. A neighbour without a committed writer
    // yields no edge on either side of it.
    for (size_t i = 1; i < k.order.size(); ++i) {
      size_t from = 0, to = 0;
      if (writer(k, k.order[i - 1], &from) && writer(k, k.order[i], &to))
        graph_.add_edge(from, to, kWw, {key, true, k.order[i - 1], k.order[i]});
    }
    // Committed appends nobody saw come after everything seen.
    std::vector<std::pair<size_t, int64_t>> unseen;
    for (const auto& [element, a] : k.appenders)
      if (committed_[a.txn] && k.position.count(element) == 0) unseen.emplace_back(a.txn, element);
    // The hash map has no fixed iteration order; sorting makes the edges go in by transaction and
    // element instead.
    std::sort(unseen.begin(), unseen.end());
    size_t last_writer = 0;
    const bool has_last = !k.order.empty() && writer(k, k.order.back(), &last_writer);
    // The unseen appends are placed after the last seen one but not ordered among themselves, as
    // nothing shows their order.
    if (has_last)
      for (const auto& [txn, element] : unseen) graph_.add_edge(last_writer, txn, kWw, {key, true, k.order.back(), element});

    for (const Read& r : k.reads) {
      if (!r.compatible || !committed_[r.txn]) continue;
      const auto& seen = micro(r.txn, r.micro).seen;
      // What the transaction saw of others: its own appends, at the end,
      // are not a version it read.
      size_t length = seen.size();
      // If the transaction itself appended 2 and then read [1 2], length drops to 1 and the
      // version it read of others ends at 1. A read of nothing but its own appends drops to 0, the
      // empty version.
      while (length > 0) {
        const auto it = k.appenders.find(seen[length - 1]);
        if (it == k.appenders.end() || it->second.txn != r.txn) break;
        --length;
      }
      if (length > 0) {
        const int64_t last = seen[length - 1];
        const auto it = k.appenders.find(last);
        size_t w = 0;
        // One wr edge, from the writer of the last element, is enough: writers of earlier elements
        // lead there through the ww edges.
        if (writer(k, last, &w)) graph_.add_edge(w, r.txn, kWr, {key, true, last, 0});
        if (it != k.appenders.end() && it->second.txn != r.txn && !it->second.last_of_txn) {
          report("G1b", k.name,
                 "key " + k.name + ": " + txn_text(r.txn) + "\n    read " + list_text(seen) + ", which ends at " +
                     std::to_string(last) + ", an intermediate append of " + txn_text(it->second.txn));
          // What it missed is the rest of that same transaction: no
          // anti-dependency on it, the G1b says it all.
          continue;
        }
      }
      // has_a tells a read of the empty version from one that ended at a real element; when it is
      // false, a is a mere filler.
      const EdgeReason why{key, length > 0, length > 0 ? seen[length - 1] : 0, 0};
      // The anti-dependency goes to the writer of the first element missed. With the order [5] and
      // a read of [], that is the writer of 5.
      if (length < k.order.size()) {
        size_t w = 0;
        if (writer(k, k.order[length], &w)) {
          EdgeReason r_why = why;
          r_why.b = k.order[length];
          graph_.add_edge(r.txn, w, kRw, r_why);
        }
      } else {
        // The read reached the end of the known order, so each committed append nobody saw comes
        // next after it. This is how write skew shows when no read ever returns either append.
        for (const auto& [txn, element] : unseen) {
          EdgeReason r_why = why;
          r_why.b = element;
          graph_.add_edge(r.txn, txn, kRw, r_why);
        }
      }
    }
  }

  // An acknowledged append must be in every read that began after the
  // acknowledgement; it is lost when there are such reads and none has it.
  // (Some having it and some not is a stale read, which the real-time
  // check finds.)
  void check_lost_writes(const KeyData& k) {
    if (k.reads.empty()) return;
    std::vector<const Read*> by_start;
    for (const Read& r : k.reads) by_start.push_back(&r);
    // Sorted by invoke time so that the reads begun after an acknowledgement form a suffix, found
    // by binary search below.
    std::sort(by_start.begin(), by_start.end(),
              [&](const Read* a, const Read* b) { return ops_[a->txn].invoke_time < ops_[b->txn].invoke_time; });
    // longest_from[i]: the longest compatible read among by_start[i..].
    std::vector<size_t> longest_from(by_start.size() + 1, 0);
    bool any_incompatible = false;
    for (size_t i = by_start.size(); i > 0; --i) {
      const Read* r = by_start[i - 1];
      // An incompatible read's length says nothing about which elements it holds, so it counts as
      // 0 here and is searched element by element later.
      const size_t length = r->compatible ? micro(r->txn, r->micro).seen.size() : 0;
      any_incompatible = any_incompatible || !r->compatible;
      longest_from[i - 1] = std::max(longest_from[i], length);
    }
    for (const auto& [element, a] : k.appenders) {
      const Operation& op = ops_[a.txn];
      // An info append was never acknowledged, so missing it loses nothing.
      if (op.outcome != Outcome::kOk) continue;
      // Finds the first read invoked strictly after the acknowledgement; one invoked at the same
      // instant may miss the element.
      const auto first_after = std::upper_bound(
          by_start.begin(), by_start.end(), op.complete_time,
          [&](int64_t t, const Read* r) { return t < ops_[r->txn].invoke_time; });
      if (first_after == by_start.end()) continue;
      const auto from = static_cast<size_t>(first_after - by_start.begin());
      const auto pos = k.position.find(element);
      // A compatible read is a prefix of the order, so it holds the element at position p exactly
      // when it is longer than p. With p = 2, a later read of 3 elements has it and one of 2 does
      // not.
      if (pos != k.position.end() && longest_from[from] > pos->second) continue;
      bool found = false;
      // The costly scan runs only when the key has incompatible reads, which the prefix test
      // cannot answer for.
      for (size_t i = from; any_incompatible && i < by_start.size() && !found; ++i) {
        if (by_start[i]->compatible) continue;
        const auto& seen = micro(by_start[i]->txn, by_start[i]->micro).seen;
        found = std::find(seen.begin(), seen.end(), element) != seen.end();
      }
      if (found) continue;
      const Read* example = *first_after;
      report("lost-write", k.name,
             "key " + k.name + ": element " + std::to_string(element) + " appended by " + txn_text(a.txn) +
                 "\n    is in none of the " + std::to_string(by_start.size() - from) +
                 " reads that began after it was acknowledged, the first of them by\n    " + txn_text(example->txn) +
                 "\n      which read " + list_text(micro(example->txn, example->micro).seen));
    }
  }

  // rt edges, transitively reduced: a transaction invoked after another's
  // acknowledgement gets an edge from each transaction on the "frontier"
  // (acknowledged, and not yet known to precede a later acknowledged one).
  void add_realtime_edges() {
    struct Moment {
      int64_t time;
      bool complete;  // at equal times invokes go first: touching is not before
      size_t txn;
    };
    std::vector<Moment> moments;
    for (size_t t = 0; t < ops_.size(); ++t) {
      if (!committed_[t]) continue;
      moments.push_back({ops_[t].invoke_time, false, t});
      // An info transaction gets no completion moment: others may precede it in real time, but it
      // precedes nobody.
      if (ops_[t].outcome == Outcome::kOk) moments.push_back({ops_[t].complete_time, true, t});
    }
    std::sort(moments.begin(), moments.end(), [](const Moment& a, const Moment& b) {
      if (a.time != b.time) return a.time < b.time;
      return !a.complete && b.complete;
    });
    std::vector<size_t> frontier;
    std::vector<std::vector<size_t>> before(ops_.size());
    std::vector<bool> superseded(ops_.size(), false);
    for (const Moment& m : moments) {
      if (!m.complete) {
        // Remembers who preceded this transaction, for use when it completes.
        before[m.txn] = frontier;
        for (size_t f : frontier) graph_.add_edge(f, m.txn, kRealtime, {});
        continue;
      }
      // Whoever is invoked from now on follows m, and through m those before it, so they leave the
      // frontier. For transactions running 10-20, 30-40 and 50-60 this gives two edges, first to
      // second and second to third, and none from first to third.
      for (size_t f : before[m.txn]) superseded[f] = true;
      std::erase_if(frontier, [&](size_t f) { return superseded[f]; });
      frontier.push_back(m.txn);
      before[m.txn].clear();
    }
  }

  std::string explain_edge(const CycleStep& s) const {
    const std::string from = "T" + std::to_string(s.from), to = "T" + std::to_string(s.to);
    const std::string& key = keys_[s.why.key].name;
    std::string out = from + " -" + edge_type_name(s.type) + "-> " + to + ": ";
    switch (s.type) {
      case kWw:
        out += to + " appended " + std::to_string(s.why.b) + " to " + key + " after " + from + "'s " +
               std::to_string(s.why.a);
        break;
      case kWr:
        out += to + " read " + key + " up to " + std::to_string(s.why.a) + ", which " + from + " appended";
        break;
      case kRw:
        out += from + " read " + key + (s.why.has_a ? " up to " + std::to_string(s.why.a) : std::string(" empty")) +
               ", and " + to + " appended " + std::to_string(s.why.b) + " after that";
        break;
      // These edges were added with an empty reason, so the text uses neither key nor elements.
      case kRealtime:
        out += from + " was acknowledged before " + to + " was invoked";
        break;
    }
    return out;
  }

  // Lists the transactions in full by the from end of each step, then the edges, which can then
  // use the short T numbers.
  std::string explain_cycle(const Cycle& c) const {
    std::string out = "a cycle of " + std::to_string(c.steps.size()) + " transactions";
    for (const CycleStep& s : c.steps) out += "\n    " + txn_text(s.from);
    for (const CycleStep& s : c.steps) out += "\n    " + explain_edge(s);
    return out;
  }

  // Held by reference, like the options: both must outlive the analysis.
  const std::vector<Operation>& ops_;
  const ListCheckOptions& options_;
  DependencyGraph graph_;
  std::vector<KeyData> keys_;
  std::unordered_map<std::string, uint32_t> key_ids_;
  std::vector<bool> committed_;
  std::vector<ListAnomaly> anomalies_;
};

}  // namespace

// A name not singled out here is forbidden at both levels, so a new anomaly is forbidden unless it
// is added as an exception.
bool level_forbids(IsolationLevel level, const std::string& name) {
  if (name == "G2" || name == "G2-realtime") return level == IsolationLevel::kSerializable;
  return true;
}

// The result is reset before anything else. On EINVAL it stays in that default state, whose
// verdict is kValid, so callers must look at the return value before the verdict.
int check_lists(const std::vector<Operation>& operations, const ListCheckOptions& options, ListCheckResult* result,
                std::string* error) {
  *result = ListCheckResult();
  ListAnalysis analysis(operations, options);
  return analysis.run(result, error);
}

}  // namespace kestrune::histories
