// Randomized comparison of the store with a small reference model.
//
// Several transactions, nested ones among them, run interleaved with
// single-operation writes and cursors over seven databases at once (btree,
// hash, sorted and unsorted duplicates, recno with and without renumbering,
// queue). Unsorted duplicates take long items now and then, of sizes on
// both sides of what fits in one LMDB duplicate item. The model keeps the
// committed state, each transaction's view (its begin snapshot plus its own
// writes) and the conflict rules: a write takes its unit (a key; the whole
// table under renumbering; a queue's counter) for its top-level transaction
// until that ends, and fails at once with KDB_LOCK_DEADLOCK when another
// transaction holds the unit or a commit after its begin wrote it. Every result is compared; the first
// difference fails the test with the seed and the step that shows it.
//
// KESTRUNE_MODEL_SEED picks the first seed (each round takes the next one),
// KESTRUNE_MODEL_STEPS the total number of steps.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "store_fixture.h"

namespace store_test {
namespace {

enum class Kind { kBtree, kHash, kSortedDups, kUnsortedDups, kRenumbered, kRecno, kQueue };

struct TableSetup {
  const char* file;
  int type;
  uint32_t flags;
  Kind kind;
};
constexpr TableSetup kSetups[] = {
    {"btree.db", KDB_BTREE, 0, Kind::kBtree},
    {"hash.db", KDB_HASH, 0, Kind::kHash},
    {"sorted.db", KDB_BTREE, KDB_DUPSORT, Kind::kSortedDups},
    {"unsorted.db", KDB_HASH, KDB_DUP, Kind::kUnsortedDups},
    {"renumbered.db", KDB_RECNO, KDB_RENUMBER, Kind::kRenumbered},
    {"recno.db", KDB_RECNO, 0, Kind::kRecno},
    {"queue.db", KDB_QUEUE, 0, Kind::kQueue},
};
constexpr int kTables = static_cast<int>(std::size(kSetups));
constexpr uint32_t kQueueLen = 4;
constexpr char kQueuePad = '.';

bool numbered(Kind k) { return k == Kind::kRenumbered || k == Kind::kRecno || k == Kind::kQueue; }

// Model keys of numbered tables are big-endian, so the map orders them by number.
std::string be(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}
uint32_t from_be(const std::string& s) {
  uint32_t n = 0;
  for (unsigned char c : s) n = (n << 8) | c;
  return n;
}

struct Table {
  std::map<std::string, std::vector<std::string>> recs;  // key -> its items, in order
  uint32_t next = 1;                                      // queue: number of the next append
};
using State = std::array<Table, kTables>;

// What one conflict key of the store covers.
struct Unit {
  int table;
  std::string key;
  auto operator<=>(const Unit&) const = default;
};
const std::string kWholeTable = "*table";
const std::string kCounter = "*counter";

struct Family {
  uint64_t begin_seq = 0;
  std::vector<Unit> locks;
};

// Where a model operation writes: a transaction's view, or a single
// operation's private copy.
struct Ctx {
  State* view;
  std::set<Unit>* written;
  uint64_t family;
};

struct Outcome {
  Outcome() = default;
  Outcome(int r, std::string k = {}, std::string d = {}) : rc(r), key(std::move(k)), data(std::move(d)) {}
  int rc = 0;
  std::string key;  // model key
  std::string data;
};

class Model {
 public:
  State committed;

  uint64_t begin_family() {
    uint64_t id = next_family_++;
    families_[id].begin_seq = seq_;
    return id;
  }
  // Ends a family; with a view it commits the written units.
  void end_family(uint64_t fam, const State* view, const std::set<Unit>* written) {
    Family& f = families_[fam];
    uint64_t s = 0;
    if (view != nullptr && !written->empty()) {
      s = ++seq_;
      for (const Unit& u : *written) apply(*view, u);
    }
    for (const Unit& u : f.locks) {
      locks_.erase(u);
      if (s != 0) last_commit_[u] = s;
    }
    families_.erase(fam);
  }

  int write(Ctx& c, int table, const std::string& key) {
    Unit u{table, key};
    auto held = locks_.find(u);
    if (held != locks_.end()) {
      if (held->second != c.family) return KDB_LOCK_DEADLOCK;
    } else {
      auto last = last_commit_.find(u);
      if (last != last_commit_.end() && last->second > families_[c.family].begin_seq) return KDB_LOCK_DEADLOCK;
      locks_[u] = c.family;
      families_[c.family].locks.push_back(u);
    }
    c.written->insert(u);
    return 0;
  }

  // Record operations on a view, in the store's order of checks and writes.
  Outcome put(Ctx& c, int t, const std::string& key, std::string value, uint32_t flags) {
    Kind kind = kSetups[t].kind;
    Table& tb = (*c.view)[t];
    auto it = tb.recs.find(key);
    bool exists = it != tb.recs.end();
    if (exists && flags == KDB_NOOVERWRITE) return {KDB_KEYEXIST};
    int rc = 0;
    switch (kind) {
      case Kind::kBtree:
      case Kind::kHash:
      case Kind::kRecno:
        if ((rc = write(c, t, key)) != 0) return {rc};
        tb.recs[key] = {value};
        return {};
      case Kind::kRenumbered:
        if ((rc = write(c, t, kWholeTable)) != 0) return {rc};
        tb.recs[key] = {value};
        return {};
      case Kind::kQueue: {
        uint32_t n = from_be(key);
        value.resize(kQueueLen, kQueuePad);
        if (n >= tb.next) {
          if ((rc = write(c, t, kCounter)) != 0) return {rc};
          tb.next = n + 1;
        }
        if ((rc = write(c, t, key)) != 0) return {rc};
        tb.recs[key] = {value};
        return {};
      }
      case Kind::kSortedDups: {
        if (exists && std::count(it->second.begin(), it->second.end(), value) != 0) {
          return {flags == KDB_NODUPDATA ? KDB_KEYEXIST : 0};
        }
        if ((rc = write(c, t, key)) != 0) return {rc};
        auto& items = tb.recs[key];
        items.insert(std::lower_bound(items.begin(), items.end(), value), value);
        return {};
      }
      case Kind::kUnsortedDups:
        if ((rc = write(c, t, key)) != 0) return {rc};
        tb.recs[key].push_back(value);
        return {};
    }
    return {EINVAL};
  }

  Outcome append(Ctx& c, int t, std::string value) {
    Kind kind = kSetups[t].kind;
    Table& tb = (*c.view)[t];
    int rc = 0;
    uint32_t n;
    if (kind == Kind::kQueue) {
      n = tb.next;
      value.resize(kQueueLen, kQueuePad);
      if ((rc = write(c, t, kCounter)) != 0) return {rc};
      tb.next = n + 1;
      if ((rc = write(c, t, be(n))) != 0) return {rc};
    } else {
      n = last(tb) + 1;
      if ((rc = write(c, t, kind == Kind::kRenumbered ? kWholeTable : be(n))) != 0) return {rc};
    }
    tb.recs[be(n)] = {value};
    return {0, be(n), value};
  }

  Outcome del(Ctx& c, int t, const std::string& key) {
    Kind kind = kSetups[t].kind;
    Table& tb = (*c.view)[t];
    auto it = tb.recs.find(key);
    if (it == tb.recs.end()) return {missing(t, tb, key)};
    int rc = write(c, t, kind == Kind::kRenumbered ? kWholeTable : key);
    if (rc != 0) return {rc};
    tb.recs.erase(it);
    if (kind == Kind::kRenumbered) shift(tb, from_be(key) + 1, -1);
    return {};
  }

  Outcome get(const State& view, int t, const std::string& key) const {
    const Table& tb = view[t];
    auto it = tb.recs.find(key);
    if (it == tb.recs.end()) return {missing(t, tb, key)};
    return {0, key, it->second.front()};
  }

  Outcome consume(Ctx& c, int t) {
    Table& tb = (*c.view)[t];
    if (tb.recs.empty()) return {KDB_NOTFOUND};
    auto it = tb.recs.begin();
    int rc = write(c, t, it->first);
    if (rc != 0) return {rc};
    Outcome o{0, it->first, it->second.front()};
    tb.recs.erase(it);
    return o;
  }

  // A cursor's GET_BOTH then del: the first item equal to value goes.
  Outcome del_item(Ctx& c, int t, const std::string& key, const std::string& value) {
    Table& tb = (*c.view)[t];
    auto it = tb.recs.find(key);
    if (it == tb.recs.end()) return {KDB_NOTFOUND};
    auto item = std::find(it->second.begin(), it->second.end(), value);
    if (item == it->second.end()) return {KDB_NOTFOUND};
    int rc = write(c, t, key);
    if (rc != 0) return {rc};
    it->second.erase(item);
    if (it->second.empty()) tb.recs.erase(it);
    return {};
  }

  // A cursor's GET_BOTH to the first item equal to anchor, then a CURRENT
  // put of value there.
  Outcome replace_item(Ctx& c, int t, const std::string& key, const std::string& anchor, const std::string& value) {
    auto& recs = (*c.view)[t].recs;
    auto it = recs.find(key);
    if (it == recs.end()) return {KDB_NOTFOUND};
    auto at = std::find(it->second.begin(), it->second.end(), anchor);
    if (at == it->second.end()) return {KDB_NOTFOUND};
    int rc = write(c, t, key);
    if (rc != 0) return {rc};
    *at = value;
    return {};
  }

  // A cursor's KEYFIRST put of an unsorted duplicate.
  Outcome put_first(Ctx& c, int t, const std::string& key, const std::string& value) {
    int rc = write(c, t, key);
    if (rc != 0) return {rc};
    auto& items = (*c.view)[t].recs[key];
    items.insert(items.begin(), value);
    return {};
  }

  // A cursor's GET_BOTH to the first item equal to anchor, then count
  // BEFORE or AFTER puts of value, each next to the item put before it.
  Outcome insert_next_to(Ctx& c, int t, const std::string& key, const std::string& anchor, const std::string& value,
                         bool before, int count) {
    auto& recs = (*c.view)[t].recs;
    auto it = recs.find(key);
    if (it == recs.end()) return {KDB_NOTFOUND};
    auto at = std::find(it->second.begin(), it->second.end(), anchor);
    if (at == it->second.end()) return {KDB_NOTFOUND};
    size_t index = static_cast<size_t>(at - it->second.begin());
    for (int i = 0; i < count; ++i) {
      int rc = write(c, t, key);
      if (rc != 0) return {rc};
      if (!before) ++index;
      it->second.insert(it->second.begin() + static_cast<ptrdiff_t>(index), value);
    }
    return {};
  }

  // A cursor's SET to record n, then a BEFORE or AFTER put (renumbering).
  Outcome insert_at(Ctx& c, int t, uint32_t n, const std::string& value, bool before) {
    Table& tb = (*c.view)[t];
    if (tb.recs.count(be(n)) == 0) return {missing(t, tb, be(n))};
    int rc = write(c, t, kWholeTable);
    if (rc != 0) return {rc};
    uint32_t at = before ? n : n + 1;
    shift(tb, at, +1);
    tb.recs[be(at)] = {value};
    return {0, be(at), value};
  }

  static uint32_t last(const Table& tb) { return tb.recs.empty() ? 0 : from_be(tb.recs.rbegin()->first); }

 private:
  int missing(int t, const Table& tb, const std::string& key) const {
    Kind kind = kSetups[t].kind;
    if (!numbered(kind)) return KDB_NOTFOUND;
    uint32_t n = from_be(key);
    uint32_t end = kind == Kind::kQueue ? tb.next : last(tb) + 1;
    return n < end ? KDB_KEYEMPTY : KDB_NOTFOUND;
  }
  static void shift(Table& tb, uint32_t from, int delta) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [k, v] : tb.recs) {
      uint32_t n = from_be(k);
      out[be(n >= from ? n + delta : n)] = std::move(v);
    }
    tb.recs = std::move(out);
  }
  void apply(const State& view, const Unit& u) {
    Table& dst = committed[u.table];
    const Table& src = view[u.table];
    if (u.key == kWholeTable) {
      dst.recs = src.recs;
    } else if (u.key == kCounter) {
      dst.next = src.next;
    } else if (auto it = src.recs.find(u.key); it != src.recs.end()) {
      dst.recs[u.key] = it->second;
    } else {
      dst.recs.erase(u.key);
    }
  }

  uint64_t seq_ = 0;
  uint64_t next_family_ = 1;
  std::map<Unit, uint64_t> locks_;
  std::map<Unit, uint64_t> last_commit_;
  std::map<uint64_t, Family> families_;
};

// A model transaction beside the store's.
struct MTxn {
  Transaction* h = nullptr;
  int parent = -1;
  int child = -1;
  uint64_t family = 0;
  State view;
  std::set<Unit> written;
};

// A cursor kept open across steps (btree and sorted duplicates).
struct MCursor {
  Cursor* h = nullptr;
  int table = 0;
  int txn = -1;  // -1: no transaction
  bool positioned = false;
  bool deleted = false;
  std::string k, v;
};

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

class ModelRun {
 public:
  ModelRun(Environment* env, uint64_t seed) : env_(env), rng_(seed) {}
  ~ModelRun() {
    close_tables();
    for (auto& [id, t] : txns_) {
      if (t.parent == -1) txn_abort(t.h);  // frees its nested ones too
    }
  }

  void open_tables() {
    for (const TableSetup& s : kSetups) {
      Database* db = nullptr;
      ASSERT_EQ(db_create(&db, env_, 0), 0);
      if (s.flags != 0) {
        ASSERT_EQ(db->set_flags(s.flags), 0);
      }
      if (s.kind == Kind::kQueue) {
        ASSERT_EQ(db->set_re_len(kQueueLen), 0);
        ASSERT_EQ(db->set_re_pad(kQueuePad), 0);
      }
      ASSERT_EQ(db->open(s.file, nullptr, s.type, KDB_CREATE, 0), 0) << s.file;
      dbs_.push_back(db);
    }
  }

  // One random step; false once a difference was found.
  bool step(int n) {
    step_ = n;
    trace_.str("");
    int pick = pick_int(0, 99);
    if (pick < 6) return begin_txn(false);
    if (pick < 10) return begin_txn(true);
    if (pick < 15) return end_txn(true);
    if (pick < 18) return end_txn(false);
    if (pick < 26) return cursor_step();
    if (pick < 30) return walk();
    return record_op();
  }

  // Ends every transaction and compares every table's committed contents.
  bool finish() {
    step_ = -1;
    while (!txns_.empty()) {
      int root = txns_.begin()->first;
      while (txns_[root].parent != -1) root = txns_[root].parent;
      if (!commit_or_abort(root, true)) return false;
    }
    return check_all_committed();
  }

  bool check_all_committed() {
    for (int t = 0; t < kTables; ++t) {
      if (!compare_walk(t, -1, true)) return false;
    }
    return true;
  }

  // Closes the tables, before their environment closes.
  void close_tables() {
    for (auto& c : cursors_) c.h->close();
    cursors_.clear();
    for (Database* db : dbs_) db->close(0);
    dbs_.clear();
  }
  void set_environment(Environment* env) { env_ = env; }

 private:
  int pick_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick_int(0, 99) < percent; }

  bool fail(const std::string& what) {
    ADD_FAILURE() << "step " << step_ << ": " << trace_.str() << ": " << what;
    return false;
  }
  bool expect_rc(int got, int want, const char* what) {
    if (got == want) return true;
    std::ostringstream m;
    m << what << " answered " << got << " (" << db_strerror(got) << "), the model says " << want;
    return fail(m.str());
  }

  std::string value() {
    static const char* kWords[] = {"a", "b", "cc", "dd", "eee", "f", "gg", "hhhh"};
    return kWords[pick_int(0, 7)];
  }
  // A value for table t: for unsorted duplicates sometimes a long one, from
  // a few sizes around LMDB's 511-byte item limit and beyond. Long values
  // share their bytes but for the size and the last byte, so only a full
  // comparison tells them apart; a small set keeps GET_BOTH finding them.
  std::string value_for(int t) {
    if (kSetups[t].kind != Kind::kUnsortedDups || !chance(30)) return value();
    static const size_t kSizes[] = {400, 502, 503, 504, 1200, 5000};
    size_t size = kSizes[pick_int(0, static_cast<int>(std::size(kSizes)) - 1)];
    std::string v(size, '\0');
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<char>('A' + i % 23);
    if (chance(50)) v.back() = '#';
    return v;
  }
  // A value as traces show it: long ones by size and last byte.
  static std::string shown(const std::string& v) {
    if (v.size() <= 16) return v;
    return "<" + std::to_string(v.size()) + " bytes ending " + v.back() + ">";
  }
  std::string key_for(int t, const State& view) {
    const Table& tb = view[t];
    switch (kSetups[t].kind) {
      case Kind::kRenumbered: return be(static_cast<uint32_t>(pick_int(1, static_cast<int>(Model::last(tb)) + 1)));
      case Kind::kRecno: return be(static_cast<uint32_t>(pick_int(1, static_cast<int>(Model::last(tb)) + 3)));
      case Kind::kQueue: return be(static_cast<uint32_t>(pick_int(1, static_cast<int>(tb.next) + 1)));
      default: return "k" + std::to_string(pick_int(0, 7));
    }
  }

  // The store's form of a model key; storage lives in *hold.
  Datum key_datum(int t, const std::string& key, std::string* hold) {
    *hold = key;
    if (numbered(kSetups[t].kind)) {
      uint32_t n = from_be(key);
      hold->assign(reinterpret_cast<const char*>(&n), 4);
    }
    return in(*hold);
  }
  std::string model_key(int t, const Datum& d) {
    std::string k = str(d);
    if (numbered(kSetups[t].kind)) return be(num(d));
    return k;
  }

  // A live transaction id, or -1 for none; usable ones only when asked.
  int pick_txn(bool usable_only) {
    std::vector<int> ids;
    for (auto& [id, t] : txns_) {
      if (!usable_only || t.child == -1) ids.push_back(id);
    }
    if (ids.empty() || chance(30)) return -1;
    return ids[static_cast<size_t>(pick_int(0, static_cast<int>(ids.size()) - 1))];
  }
  Transaction* handle(int id) { return id == -1 ? nullptr : txns_[id].h; }
  const State& view_of_txn(int id) { return id == -1 ? model_.committed : txns_[id].view; }

  bool begin_txn(bool nested) {
    int parent = -1;
    if (nested) {
      parent = pick_txn(true);
      if (parent == -1) return true;
      int depth = 0;
      for (int p = parent; p != -1; p = txns_[p].parent) ++depth;
      if (depth >= 3) return true;
    } else {
      int roots = 0;
      for (auto& [id, t] : txns_) roots += t.parent == -1;
      if (roots >= 4) return true;
    }
    trace_ << "begin" << (nested ? " nested in " + std::to_string(parent) : "");
    Transaction* h = nullptr;
    if (!expect_rc(txn_begin(env_, handle(parent), &h, 0), 0, "txn_begin")) return false;
    MTxn t;
    t.h = h;
    t.parent = parent;
    if (parent == -1) {
      t.family = model_.begin_family();
      t.view = model_.committed;
    } else {
      t.family = txns_[parent].family;
      t.view = txns_[parent].view;
      txns_[parent].child = next_txn_;
    }
    txns_[next_txn_++] = std::move(t);
    return true;
  }

  bool end_txn(bool commit) {
    if (txns_.empty()) return true;
    auto it = txns_.begin();
    std::advance(it, pick_int(0, static_cast<int>(txns_.size()) - 1));
    return commit_or_abort(it->first, commit);
  }

  // Ends id with its descendants in the store and the model.
  bool commit_or_abort(int id, bool commit) {
    trace_ << (commit ? "commit " : "abort ") << id;
    MTxn& t = txns_[id];
    int rc = commit ? txn_commit(t.h, 0) : txn_abort(t.h);
    if (!expect_rc(rc, 0, commit ? "txn_commit" : "txn_abort")) return false;
    // Open descendants fold into id innermost first, or go with it.
    std::vector<int> chain;
    for (int c = t.child; c != -1; c = txns_[c].child) chain.push_back(c);
    if (commit) {
      for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
        MTxn& child = txns_[*c];
        MTxn& parent = txns_[child.parent];
        parent.view = std::move(child.view);
        parent.written.insert(child.written.begin(), child.written.end());
      }
    }
    if (t.parent != -1) {
      MTxn& parent = txns_[t.parent];
      parent.child = -1;
      if (commit) {
        parent.view = std::move(t.view);
        parent.written.insert(t.written.begin(), t.written.end());
      }
    } else {
      model_.end_family(t.family, commit ? &t.view : nullptr, &t.written);
    }
    chain.push_back(id);
    for (int c : chain) txns_.erase(c);
    return drop_cursors_of(chain);
  }

  // Cursors of ended transactions answer EINVAL, then close.
  bool drop_cursors_of(const std::vector<int>& ended) {
    for (auto c = cursors_.begin(); c != cursors_.end();) {
      if (std::find(ended.begin(), ended.end(), c->txn) == ended.end()) {
        ++c;
        continue;
      }
      Datum k{}, d{};
      if (!expect_rc(c->h->get(&k, &d, KDB_FIRST), EINVAL, "a cursor of an ended transaction")) return false;
      if (!expect_rc(c->h->close(), 0, "close of that cursor")) return false;
      c = cursors_.erase(c);
    }
    return true;
  }

  // Runs op against the model: in transaction id, or as a single operation
  // that commits when it succeeds.
  template <class F>
  Outcome model_op(int id, F&& op) {
    if (id != -1) {
      MTxn& t = txns_[id];
      Ctx c{&t.view, &t.written, t.family};
      return op(c);
    }
    State copy = model_.committed;
    std::set<Unit> written;
    uint64_t fam = model_.begin_family();
    Ctx c{&copy, &written, fam};
    Outcome o = op(c);
    model_.end_family(fam, o.rc == 0 ? &copy : nullptr, &written);
    return o;
  }

  // After a conflict the caller aborts the transaction that got it.
  bool after_conflict(int id, int rc) {
    if (rc != KDB_LOCK_DEADLOCK || id == -1) return true;
    return commit_or_abort(id, false);
  }

  bool record_op() {
    int t = pick_int(0, kTables - 1);
    Kind kind = kSetups[t].kind;
    int id = pick_txn(false);
    if (id != -1 && txns_[id].child != -1 && chance(75)) {
      while (txns_[id].child != -1) id = txns_[id].child;  // the innermost one is in charge
    }
    if (id != -1 && txns_[id].child != -1) {
      // A transaction with a live nested one refuses work.
      trace_ << "put in " << id << " while its child is live";
      std::string k = "k", v = "v";
      Datum kd = in(k), vd = in(v);
      return expect_rc(dbs_[t]->put(txns_[id].h, &kd, &vd, 0), EINVAL, "put");
    }
    Database* db = dbs_[t];
    Transaction* txn = handle(id);
    std::string key = key_for(t, view_of_txn(id)), hold, val = value_for(t);
    Datum kd = key_datum(t, key, &hold);
    trace_ << kSetups[t].file << " txn " << id << " ";
    int pick = pick_int(0, 99);
    if (pick < 25) {
      trace_ << "get " << (numbered(kind) ? std::to_string(from_be(key)) : key);
      Outcome want = model_.get(view_of_txn(id), t, key);
      Datum d{};
      d.flags = chance(50) ? KDB_DBT_MALLOC : 0;
      if (chance(20)) {
        // A window of the record, which may start past its end.
        d.flags |= KDB_DBT_PARTIAL;
        d.doff = static_cast<uint32_t>(pick_int(0, static_cast<int>(want.data.size()) + 2));
        d.dlen = static_cast<uint32_t>(pick_int(0, 700));
        trace_ << " window " << d.doff << "+" << d.dlen;
        want.data = d.doff >= want.data.size() ? std::string() : want.data.substr(d.doff, d.dlen);
      }
      int rc = db->get(txn, &kd, &d, 0);
      std::string got = rc == 0 ? str(d) : std::string();
      if (rc == 0 && (d.flags & KDB_DBT_MALLOC) != 0) __os_free(d.data, d.size);
      if (!expect_rc(rc, want.rc, "get")) return false;
      if (got != want.data) {
        return fail("get returned \"" + shown(got) + "\", the model has \"" + shown(want.data) + "\"");
      }
      return true;
    }
    Outcome want;
    int rc = 0;
    std::string got_key;
    if (numbered(kind) && pick < 50) {
      trace_ << "append " << val;
      want = model_op(id, [&](Ctx& c) { return model_.append(c, t, val); });
      Datum k{}, d = in(val);
      rc = db->put(txn, &k, &d, KDB_APPEND);
      if (rc == 0) got_key = be(num(k));
    } else if (kind == Kind::kQueue && pick < 65) {
      trace_ << "consume";
      want = model_op(id, [&](Ctx& c) { return model_.consume(c, t); });
      Datum k{}, d{};
      rc = db->get(txn, &k, &d, KDB_CONSUME);
      if (rc == 0) {
        got_key = be(num(k));
        if (str(d) != want.data) return fail("consumed \"" + str(d) + "\", the model has \"" + want.data + "\"");
      }
    } else if (kind == Kind::kRenumbered && pick < 65) {
      // Through a cursor standing on the record.
      bool before = chance(50);
      uint32_t n = from_be(key);
      trace_ << (before ? "insert before " : "insert after ") << n;
      want = model_op(id, [&](Ctx& c) { return model_.insert_at(c, t, n, val, before); });
      Cursor* c = nullptr;
      if (!expect_rc(db->cursor(txn, &c, 0), 0, "cursor")) return false;
      Datum sk = kd, sd{};
      rc = c->get(&sk, &sd, KDB_SET);
      if (rc == 0) {
        Datum pk{}, pd = in(val);
        rc = c->put(&pk, &pd, before ? KDB_BEFORE : KDB_AFTER);
        if (rc == 0) got_key = be(num(pk));
      }
      c->close();
    } else if ((kind == Kind::kSortedDups || kind == Kind::kUnsortedDups) && pick < 60) {
      trace_ << "delete item " << key << "/" << shown(val);
      want = model_op(id, [&](Ctx& c) { return model_.del_item(c, t, key, val); });
      Cursor* c = nullptr;
      if (!expect_rc(db->cursor(txn, &c, 0), 0, "cursor")) return false;
      Datum sk = kd, sd = in(val);
      rc = c->get(&sk, &sd, KDB_GET_BOTH);
      if (rc == 0) rc = c->del(0);
      c->close();
    } else if (kind == Kind::kUnsortedDups && pick < 66) {
      // Now and then a burst at one spot, enough to use up the room between
      // two neighbours and have the key's items rewritten. A burst of copies
      // of the anchor's own data can make the rewrite hand a new copy the
      // order word that an older copy was made with.
      bool before = chance(50);
      int count = chance(5) ? 40 : 1;
      std::string anchor = chance(25) ? val : value_for(t);
      trace_ << "put " << count << (before ? " before " : " after ") << key << "/" << shown(anchor) << " of "
             << shown(val);
      want = model_op(id, [&](Ctx& c) { return model_.insert_next_to(c, t, key, anchor, val, before, count); });
      Cursor* c = nullptr;
      if (!expect_rc(db->cursor(txn, &c, 0), 0, "cursor")) return false;
      Datum sk = kd, sd = in(anchor);
      rc = c->get(&sk, &sd, KDB_GET_BOTH);
      for (int i = 0; rc == 0 && i < count; ++i) {
        Datum pk{}, pd = in(val);
        rc = c->put(&pk, &pd, before ? KDB_BEFORE : KDB_AFTER);
      }
      c->close();
    } else if (kind == Kind::kUnsortedDups && pick < 72) {
      trace_ << "put first " << key << "/" << shown(val);
      want = model_op(id, [&](Ctx& c) { return model_.put_first(c, t, key, val); });
      Cursor* c = nullptr;
      if (!expect_rc(db->cursor(txn, &c, 0), 0, "cursor")) return false;
      Datum pk = kd, pd = in(val);
      rc = c->put(&pk, &pd, KDB_KEYFIRST);
      c->close();
    } else if (kind == Kind::kUnsortedDups && pick >= 90) {
      // Through a cursor standing on the item; long and short data trade
      // places, and a rewrite with the same data changes nothing.
      std::string anchor = chance(30) ? val : value_for(t);
      trace_ << "rewrite " << key << "/" << shown(anchor) << " to " << shown(val);
      want = model_op(id, [&](Ctx& c) { return model_.replace_item(c, t, key, anchor, val); });
      Cursor* c = nullptr;
      if (!expect_rc(db->cursor(txn, &c, 0), 0, "cursor")) return false;
      Datum sk = kd, sd = in(anchor);
      rc = c->get(&sk, &sd, KDB_GET_BOTH);
      if (rc == 0) {
        Datum pk{}, pd = in(val);
        rc = c->put(&pk, &pd, KDB_CURRENT);
      }
      std::string reread;
      int reread_rc = 0;
      if (rc == 0) {
        Datum ck{}, cd{};
        reread_rc = c->get(&ck, &cd, KDB_CURRENT);
        if (reread_rc == 0) reread = str(cd);
      }
      c->close();
      if (!expect_rc(reread_rc, 0, "cursor current after the rewrite")) return false;
      if (rc == 0 && reread != val) return fail("the rewritten item reads \"" + shown(reread) + "\"");
    } else if (pick < 75) {
      uint32_t flags = 0;
      if (!numbered(kind) && chance(25)) flags = KDB_NOOVERWRITE;
      if (kind == Kind::kSortedDups && chance(30)) flags = KDB_NODUPDATA;
      trace_ << "put " << (numbered(kind) ? std::to_string(from_be(key)) : key) << "=" << shown(val) << " flags "
           << flags;
      want = model_op(id, [&](Ctx& c) { return model_.put(c, t, key, val, flags); });
      Datum d = in(val);
      rc = db->put(txn, &kd, &d, flags);
    } else {
      trace_ << "del " << (numbered(kind) ? std::to_string(from_be(key)) : key);
      want = model_op(id, [&](Ctx& c) { return model_.del(c, t, key); });
      rc = db->del(txn, &kd, 0);
    }
    if (!expect_rc(rc, want.rc, "the operation")) return false;
    if (rc == 0 && !want.key.empty() && got_key != want.key) {
      return fail("record number " + std::to_string(from_be(got_key)) + ", the model gives " +
                  std::to_string(from_be(want.key)));
    }
    return after_conflict(id, rc);
  }

  // The model's entries of table t as a forward walk lists them.
  std::vector<std::pair<std::string, std::string>> entries(const State& view, int t) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, items] : view[t].recs) {
      for (const std::string& v : items) out.emplace_back(k, v);
    }
    return out;
  }

  bool compare_walk(int t, int id, bool forward) {
    Cursor* c = nullptr;
    if (!expect_rc(dbs_[t]->cursor(handle(id), &c, 0), 0, "cursor")) return false;
    std::vector<std::pair<std::string, std::string>> got;
    Datum k{}, d{};
    int rc;
    while ((rc = c->get(&k, &d, forward ? KDB_NEXT : KDB_PREV)) == 0) got.emplace_back(model_key(t, k), str(d));
    c->close();
    if (!expect_rc(rc, KDB_NOTFOUND, "the walk's end")) return false;
    auto want = entries(view_of_txn(id), t);
    if (!forward) std::reverse(got.begin(), got.end());
    if (kSetups[t].kind == Kind::kHash || kSetups[t].kind == Kind::kUnsortedDups) {
      // Hash keys come in an unspecified order; a key's duplicates keep theirs.
      std::stable_sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; });
    }
    if (got == want) return true;
    std::ostringstream m;
    m << "walk of " << kSetups[t].file << " differs: store";
    for (auto& [key, v] : got) {
      m << " " << (numbered(kSetups[t].kind) ? std::to_string(from_be(key)) : key) << "=" << shown(v);
    }
    m << "; model";
    for (auto& [key, v] : want) {
      m << " " << (numbered(kSetups[t].kind) ? std::to_string(from_be(key)) : key) << "=" << shown(v);
    }
    return fail(m.str());
  }

  bool walk() {
    int t = pick_int(0, kTables - 1);
    int id = pick_txn(true);
    bool forward = chance(50);
    trace_ << "walk " << kSetups[t].file << (forward ? " forward" : " backward") << " in " << id;
    return compare_walk(t, id, forward);
  }

  // Steps of cursors kept open across other work, on the btree (table 0)
  // and the sorted duplicates (table 2).
  bool cursor_step() {
    if (cursors_.size() < 3 && (cursors_.empty() || chance(20))) {
      MCursor mc;
      mc.table = chance(50) ? 0 : 2;
      mc.txn = pick_txn(true);
      trace_ << "open cursor on " << kSetups[mc.table].file << " in " << mc.txn;
      if (!expect_rc(dbs_[mc.table]->cursor(handle(mc.txn), &mc.h, 0), 0, "cursor")) return false;
      cursors_.push_back(mc);
      return true;
    }
    size_t which = static_cast<size_t>(pick_int(0, static_cast<int>(cursors_.size()) - 1));
    MCursor& mc = cursors_[which];
    if (chance(5)) {
      trace_ << "close cursor";
      bool ok = expect_rc(mc.h->close(), 0, "cursor close");
      cursors_.erase(cursors_.begin() + static_cast<ptrdiff_t>(which));
      return ok;
    }
    int t = mc.table;
    bool dup = kSetups[t].kind == Kind::kSortedDups;
    if (mc.txn != -1 && txns_[mc.txn].child != -1) {
      trace_ << "cursor step while its transaction's child is live";
      Datum k{}, d{};
      return expect_rc(mc.h->get(&k, &d, KDB_NEXT), EINVAL, "cursor get");
    }
    auto all = entries(view_of_txn(mc.txn), t);
    // Entries compare by key, and by item too among duplicates.
    auto before = [&](const std::pair<std::string, std::string>& e) {
      return dup ? e < std::make_pair(mc.k, mc.v) : e.first < mc.k;
    };
    auto same = [&](const std::pair<std::string, std::string>& e) {
      return e.first == mc.k && (!dup || e.second == mc.v);
    };
    int pick = pick_int(0, 99);
    uint32_t op;
    Outcome want;
    std::string key = key_for(t, view_of_txn(mc.txn)), hold;
    if (pick < 60) {
      op = chance(50) ? KDB_NEXT : KDB_PREV;
      trace_ << (op == KDB_NEXT ? "cursor next" : "cursor prev") << " from " << (mc.positioned ? mc.k + "/" + mc.v : "nowhere");
      const std::pair<std::string, std::string>* found = nullptr;
      if (op == KDB_NEXT) {
        for (auto& e : all) {
          if (!mc.positioned || (!before(e) && !same(e))) {
            found = &e;
            break;
          }
        }
      } else {
        for (auto e = all.rbegin(); e != all.rend(); ++e) {
          if (!mc.positioned || before(*e)) {
            found = &*e;
            break;
          }
        }
      }
      want = found == nullptr ? Outcome{KDB_NOTFOUND} : Outcome{0, found->first, found->second};
    } else if (pick < 75) {
      op = KDB_CURRENT;
      trace_ << "cursor current at " << (mc.positioned ? mc.k + "/" + mc.v : "nowhere");
      if (!mc.positioned) {
        want = {EINVAL};
      } else if (mc.deleted) {
        want = {KDB_KEYEMPTY};
      } else {
        auto e = std::find_if(all.begin(), all.end(), same);
        want = e == all.end() ? Outcome{KDB_KEYEMPTY} : Outcome{0, e->first, e->second};
      }
    } else if (pick < 85) {
      op = KDB_SET;
      trace_ << "cursor set " << key;
      auto e = std::find_if(all.begin(), all.end(), [&](auto& x) { return x.first == key; });
      want = e == all.end() ? Outcome{KDB_NOTFOUND} : Outcome{0, e->first, e->second};
    } else {
      return cursor_write(mc, all, same, pick < 93);
    }
    Datum k = op == KDB_SET ? key_datum(t, key, &hold) : Datum{}, d{};
    int rc = mc.h->get(&k, &d, op);
    if (!expect_rc(rc, want.rc, "cursor get")) return false;
    if (rc != 0) return true;
    std::string gk = op == KDB_SET ? key : str(k);
    if (gk != want.key || str(d) != want.data) {
      return fail("cursor at " + gk + "/" + str(d) + ", the model at " + want.key + "/" + want.data);
    }
    mc.positioned = true;
    mc.deleted = false;
    mc.k = want.key;
    mc.v = want.data;
    return true;
  }

  template <class Same>
  bool cursor_write(MCursor& mc, const std::vector<std::pair<std::string, std::string>>& all, Same same, bool del) {
    int t = mc.table;
    bool dup = kSetups[t].kind == Kind::kSortedDups;
    if (!del && dup) return true;  // sorted items cannot be rewritten in place
    std::string val = value();
    trace_ << (del ? "cursor del at " : "cursor put current at ") << (mc.positioned ? mc.k + "/" + mc.v : "nowhere")
           << " in " << mc.txn;
    Outcome want;
    if (!mc.positioned) {
      want = {EINVAL};
    } else if (mc.deleted || std::find_if(all.begin(), all.end(), same) == all.end()) {
      want = {KDB_KEYEMPTY};
    } else if (del) {
      want = model_op(mc.txn, [&](Ctx& c) {
        return dup ? model_.del_item(c, t, mc.k, mc.v) : model_.del(c, t, mc.k);
      });
    } else {
      want = model_op(mc.txn, [&](Ctx& c) { return model_.put(c, t, mc.k, val, 0); });
    }
    Datum k{}, d = in(val);
    int rc = del ? mc.h->del(0) : mc.h->put(&k, &d, KDB_CURRENT);
    if (!expect_rc(rc, want.rc, del ? "cursor del" : "cursor put")) return false;
    if (rc == 0) {
      mc.deleted = del;
      if (!del) mc.v = val;
    }
    return after_conflict(mc.txn, rc);
  }

  Environment* env_;
  std::mt19937_64 rng_;
  Model model_;
  std::vector<Database*> dbs_;
  std::map<int, MTxn> txns_;
  int next_txn_ = 0;
  std::vector<MCursor> cursors_;
  int step_ = 0;
  std::ostringstream trace_;
};

Environment* open_environment(const TempHome& home) {
  Environment* env = nullptr;
  if (db_env_create(&env, 0) != 0) return nullptr;
  env->set_errfile(nullptr);
  if (env->open(home.c_str(), KDB_CREATE | KDB_INIT_TXN | KDB_ENV_NOSYNC, 0) != 0) {
    env->close(0);
    return nullptr;
  }
  return env;
}

TEST(Model, StoreMatchesTheReferenceModel) {
  uint64_t seed = env_number("KESTRUNE_MODEL_SEED", 1);
  uint64_t steps = env_number("KESTRUNE_MODEL_STEPS", 30000);
  constexpr uint64_t kStepsPerRound = 1500;
  std::printf("model test: KESTRUNE_MODEL_SEED=%llu KESTRUNE_MODEL_STEPS=%llu\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(steps));
  for (uint64_t round = 0; round * kStepsPerRound < steps; ++round) {
    uint64_t round_seed = seed + round;
    uint64_t n = std::min(kStepsPerRound, steps - round * kStepsPerRound);
    SCOPED_TRACE("reproduce with KESTRUNE_MODEL_SEED=" + std::to_string(round_seed) +
                 " KESTRUNE_MODEL_STEPS=" + std::to_string(n));
    TempHome home;
    Environment* env = open_environment(home);
    ASSERT_NE(env, nullptr);
    bool ok = true;
    {
      ModelRun run(env, round_seed);
      run.open_tables();
      for (uint64_t i = 0; ok && i < n; ++i) ok = run.step(static_cast<int>(i));
      ok = ok && run.finish();
      // What was committed survives closing and reopening the environment.
      run.close_tables();
      env->close(0);
      env = open_environment(home);
      ASSERT_NE(env, nullptr);
      run.set_environment(env);
      run.open_tables();
      ok = ok && run.check_all_committed();
    }
    env->close(0);
    ASSERT_TRUE(ok);
  }
}

}  // namespace
}  // namespace store_test
