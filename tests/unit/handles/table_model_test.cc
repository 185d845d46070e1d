// The indexed handle table and the sweep against a plain model: a list
// walked from the head as the table's rules describe it, with sums in 64
// bits. Random runs make, touch and end handles the way the procedures do,
// move the clock (backwards too) and sweep; after every step the entries in
// list order, what the sweep called and printed, and its recorded deadline
// must match the model's, and the table's idle floor must lie at or before
// every environment's idle deadline, since the sweep skips walking the
// environments while the clock is not past it. Runs also change the idle
// setting, so that new environments can expire before older ones. A
// difference names the seed and the step.
//
// KESTRUNE_TABLE_SEED picks the first seed (each round takes the next one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fakes.h"
#include "handles/handle_table.h"
#include "handles/timeout_sweep.h"
#include "platform/clock.h"
#include "platform/settings.h"

namespace kestrune {
namespace {

using test::CallLog;
using test::FakeCursor;
using test::FakeEnvironment;
using test::FakeTransaction;

// One entry of the model; links are ids, 0 for none.
struct ModelEntry {
  int32_t id;
  uint32_t kind;
  int64_t last_active;
  uint32_t timeout;
  uint32_t idle_timeout;
  int32_t parent;
  int32_t owner;
};

// The table as a list, head first, and the sweep step by step as written.
class Model {
 public:
  std::vector<ModelEntry> list;
  std::vector<std::string> calls;
  std::string out;
  int64_t next_sweep = -1;
  // Ids follow the clock, or count on past the last one; beyond the 31-bit
  // range they wrap round to 1, skipping live ones.
  int64_t last_position = 0;

  ModelEntry* find(int32_t id) {
    for (ModelEntry& e : list) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }

  static int32_t id_at(int64_t position) {
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>((position - 1) % kMax + 1);
  }

  // Answers the new id.
  int32_t make(int64_t now, uint32_t kind, int32_t parent, int32_t owner) {
    int64_t position = std::max(now, last_position + 1);
    while (find(id_at(position)) != nullptr) ++position;
    last_position = position;
    const int32_t id = id_at(position);
    ModelEntry e{static_cast<int32_t>(id), kind, 0, 0, static_cast<uint32_t>(idletimeout), parent, owner};
    if (kind == HANDLE_ENV) e.owner = e.id;
    list.insert(list.begin(), e);
    return e.id;
  }

  static uint32_t timeout_rule(uint32_t requested) {
    if (requested > static_cast<uint32_t>(maxtimeout)) return static_cast<uint32_t>(maxtimeout);
    return requested == 0 ? static_cast<uint32_t>(def_timeout) : requested;
  }

  void touch(int64_t now, int32_t id) {
    ModelEntry* e = find(id);
    e->last_active = now;
    if (ModelEntry* owner = e->owner != 0 ? find(e->owner) : nullptr) owner->last_active = now;
  }

  // Releasing an entry leaves no link to it behind.
  void release(int32_t id) {
    list.erase(std::find_if(list.begin(), list.end(), [id](const ModelEntry& e) { return e.id == id; }));
    for (ModelEntry& e : list) {
      if (e.owner == id) e.owner = 0;
      if (e.parent == id) e.parent = 0;
    }
  }

  void release_children(int32_t id) {
    for (size_t i = 0; i < list.size();) {
      if (list[i].kind != 0 && list[i].parent == id) {
        int32_t child = list[i].id;
        release_children(child);
        release(child);
        i = 0;
      } else {
        ++i;
      }
    }
  }

  void remove(int32_t id) {
    release_children(id);
    release(id);
  }

  void env_close(int32_t id, uint32_t flags) {
    calls.push_back("env close " + std::to_string(id) + " flags " + std::to_string(flags));
    remove(id);
  }

  void sweep(int64_t now) {
    if (now == -1) return;
    if (next_sweep > 0 && now < next_sweep) return;
    next_sweep = -1;
    for (size_t i = 0; i < list.size();) {
      const ModelEntry& e = list[i];
      if (e.kind == HANDLE_ENV && e.last_active + e.idle_timeout < now) {
        out += "Timing out env id " + std::to_string(e.id) + "\n";
        env_close(e.id, 0);
        i = 0;
      } else {
        ++i;
      }
    }
    for (size_t i = 0; i < list.size();) {
      const ModelEntry& e = list[i];
      if (e.kind != HANDLE_TXN && e.kind != HANDLE_CURSOR) {
        ++i;
        continue;
      }
      int64_t deadline = e.last_active + e.timeout;
      if (deadline < now) {
        int32_t id = e.id;
        if (e.kind == HANDLE_TXN) {
          out += "Timing out txn id " + std::to_string(id) + "\n";
          calls.push_back("txn abort " + std::to_string(id));
          remove(id);
        } else {
          out += "Timing out cursor " + std::to_string(id) + "\n";
          calls.push_back("cursor close " + std::to_string(id));
          release(id);
        }
        i = 0;
        continue;
      }
      if (next_sweep == -1 || (next_sweep > 0 && deadline < next_sweep)) next_sweep = deadline;
      ++i;
    }
  }
};

struct Settings {
  const char* label;
  int32_t def_timeout;
  int32_t maxtimeout;
  int32_t idletimeout;
  int64_t start;
};

class TableModelTest : public ::testing::TestWithParam<Settings> {
 protected:
  void SetUp() override {
    saved_[0] = def_timeout;
    saved_[1] = maxtimeout;
    saved_[2] = idletimeout;
    saved_[3] = __dbsrv_verbose;
    def_timeout = GetParam().def_timeout;
    maxtimeout = GetParam().maxtimeout;
    idletimeout = GetParam().idletimeout;
    __dbsrv_verbose = 1;
  }
  void TearDown() override {
    handle_table_reset();
    timeout_sweep_reset();
    clock_use_system();
    def_timeout = saved_[0];
    maxtimeout = saved_[1];
    idletimeout = saved_[2];
    __dbsrv_verbose = saved_[3];
  }
  int saved_[4] = {};
};

// One random run: the real table with recording fakes beside the model.
class ModelRun {
 public:
  ModelRun(uint64_t seed, int64_t start) : rng_(seed), now_(start) {
    handle_table_reset();
    timeout_sweep_reset();
    clock_set_for_test(now_);
  }

  // Answers "" while the two agree, else what differs.
  std::string step() {
    switch (pick(13)) {
      case 0: return make(HANDLE_ENV);
      case 1: case 2: return make(HANDLE_DB);
      case 3: case 4: return make(HANDLE_TXN);
      case 5: return make(HANDLE_CURSOR);
      case 6: return dup_cursor();
      case 7: case 8: return touch();
      case 9: return end();
      case 10: return change_idle_setting();
      default: return tick();
    }
  }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  // A live entry of the model of that kind, or null.
  ModelEntry* any(uint32_t kind) {
    std::vector<ModelEntry*> found;
    for (ModelEntry& e : model_.list) {
      if (e.kind == kind) found.push_back(&e);
    }
    return found.empty() ? nullptr : found[pick(static_cast<uint32_t>(found.size()))];
  }

  uint32_t requested_timeout() {
    static const uint32_t kChoices[] = {0, 1, 2, 3, 5, 8, 13, 0x7fffffffu, 0x80000000u, 0xffffffffu};
    return kChoices[pick(sizeof kChoices / sizeof kChoices[0])];
  }

  std::string make(uint32_t kind) {
    int32_t parent = 0, owner = 0;
    uint32_t inherited = 0;
    if (kind == HANDLE_DB || kind == HANDLE_TXN) {
      ModelEntry* env = any(HANDLE_ENV);
      if (env == nullptr) return "";
      owner = env->id;
      inherited = env->timeout;
      if (kind == HANDLE_DB) parent = env->id;
      if (kind == HANDLE_TXN && pick(2) == 0) {
        ModelEntry* outer = any(HANDLE_TXN);
        if (outer != nullptr) parent = outer->id;
      }
    } else if (kind == HANDLE_CURSOR) {
      ModelEntry* db = any(HANDLE_DB);
      if (db == nullptr) return "";
      parent = db->id;
      owner = db->owner;
      inherited = model_.find(owner)->timeout;
    }
    uint32_t requested = kind == HANDLE_ENV ? requested_timeout() : inherited;
    return make_entry(kind, parent, owner, requested);
  }

  std::string dup_cursor() {
    ModelEntry* original = any(HANDLE_CURSOR);
    if (original == nullptr) return "";
    int32_t owner = original->owner;
    return make_entry(HANDLE_CURSOR, original->parent, owner, model_.find(owner)->timeout);
  }

  std::string make_entry(uint32_t kind, int32_t parent, int32_t owner, uint32_t requested) {
    int32_t expected = model_.make(now_, kind, parent, owner);
    int status = 0;
    handle_entry* entry = handle_new(&status);
    if (entry == nullptr || entry->id != expected) return "handle_new gave another id";
    std::string name = std::to_string(entry->id);
    // Found before the entry is filled: the table indexes a filled entry at
    // its next operation, a lookup included.
    handle_entry* parent_entry = parent != 0 ? handle_find(parent) : nullptr;
    handle_entry* owner_entry = kind == HANDLE_ENV ? entry : handle_find(owner);
    entry->kind = kind;
    entry->parent = parent_entry;
    entry->activity_owner = owner_entry;
    if (kind == HANDLE_ENV) {
      envs_.push_back(std::make_unique<FakeEnvironment>(&log_, name));
      entry->object = envs_.back().get();
    } else if (kind == HANDLE_TXN) {
      txns_.push_back(std::make_unique<FakeTransaction>(&log_, name));
      entry->object = txns_.back().get();
    } else if (kind == HANDLE_CURSOR) {
      cursors_.push_back(std::make_unique<FakeCursor>(&log_, name));
      entry->object = cursors_.back().get();
    }
    if (kind != HANDLE_DB) {
      handle_apply_timeout(entry, requested);
      model_.find(expected)->timeout = Model::timeout_rule(requested);
      handle_touch(entry);
      model_.touch(now_, expected);
    }
    return compare("make kind " + std::to_string(kind));
  }

  std::string touch() {
    if (model_.list.empty()) return "";
    int32_t id = model_.list[pick(static_cast<uint32_t>(model_.list.size()))].id;
    handle_touch(handle_find(id));
    model_.touch(now_, id);
    return compare("touch " + std::to_string(id));
  }

  // Ends one handle the way its ending procedure does.
  std::string end() {
    if (model_.list.empty()) return "";
    const ModelEntry chosen = model_.list[pick(static_cast<uint32_t>(model_.list.size()))];
    handle_entry* entry = handle_find(chosen.id);
    if (entry == nullptr) return "a live id is not found";
    switch (chosen.kind) {
      case HANDLE_ENV:
        if (env_close_by_id(chosen.id, 3) != 0) return "env_close_by_id refused a live environment";
        model_.env_close(chosen.id, 3);
        break;
      case HANDLE_TXN:
        (void)txn_commit(static_cast<Transaction*>(entry->object), 0);
        handle_delete(entry);
        model_.calls.push_back("txn commit " + std::to_string(chosen.id));
        model_.remove(chosen.id);
        break;
      case HANDLE_DB:
        handle_delete(entry);
        model_.remove(chosen.id);
        break;
      default:
        (void)static_cast<Cursor*>(entry->object)->close();
        handle_release(entry);
        model_.calls.push_back("cursor close " + std::to_string(chosen.id));
        model_.release(chosen.id);
        break;
    }
    return compare("end " + std::to_string(chosen.id));
  }

  // Environments made from now on get another idle limit, shorter or longer
  // than those of the live ones.
  std::string change_idle_setting() {
    static const int32_t kChoices[] = {0, 1, 3, 12, 40, 2147483647};
    idletimeout = kChoices[pick(sizeof kChoices / sizeof kChoices[0])];
    return "";
  }

  // Moves the clock (now and then backwards) and sweeps, as after a request.
  std::string tick() {
    static const int64_t kSteps[] = {0, 0, 1, 1, 1, 2, 3, 5, 9, -4, -30, 25};
    now_ += kSteps[pick(sizeof kSteps / sizeof kSteps[0])];
    clock_set_for_test(now_);
    ::testing::internal::CaptureStdout();
    timeout_sweep();
    std::fflush(stdout);
    std::string printed = ::testing::internal::GetCapturedStdout();
    model_.out.clear();
    const bool held_off = model_.next_sweep > 0 && now_ < model_.next_sweep;
    model_.sweep(now_);
    if (printed != model_.out) return "sweep printed\n" + printed + "instead of\n" + model_.out;
    if (timeout_sweep_next() != model_.next_sweep) {
      return "next_sweep " + std::to_string(timeout_sweep_next()) + " instead of " + std::to_string(model_.next_sweep);
    }
    // Every environment left is within its limit, so a sweep that got to the
    // environments leaves a floor the clock has not passed; one before it
    // would make every later call walk them all.
    if (!held_off && handle_idle_floor() < now_) {
      return "sweep at " + std::to_string(now_) + " left the idle floor at " + std::to_string(handle_idle_floor());
    }
    return compare("sweep at " + std::to_string(now_));
  }

  static std::string describe(const std::vector<ModelEntry>& entries) {
    std::string text;
    for (const ModelEntry& e : entries) {
      text += std::to_string(e.id) + " kind " + std::to_string(e.kind) + " active " + std::to_string(e.last_active) +
              " timeout " + std::to_string(e.timeout) + " parent " + std::to_string(e.parent) + " owner " +
              std::to_string(e.owner) + "\n";
    }
    return text;
  }

  std::string compare(const std::string& what) {
    std::vector<ModelEntry> real;
    for (handle_entry* e = handle_list_head(); e != nullptr; e = e->next) {
      real.push_back(ModelEntry{e->id, e->kind, e->last_active, e->timeout, e->idle_timeout,
                                e->parent != nullptr ? e->parent->id : 0,
                                e->activity_owner != nullptr ? e->activity_owner->id : 0});
      if (handle_find(e->id) != e) return what + ": entry " + std::to_string(e->id) + " is not found by its id";
    }
    auto same = [](const ModelEntry& a, const ModelEntry& b) {
      return a.id == b.id && a.kind == b.kind && a.last_active == b.last_active && a.timeout == b.timeout &&
             a.idle_timeout == b.idle_timeout && a.parent == b.parent && a.owner == b.owner;
    };
    if (!std::equal(real.begin(), real.end(), model_.list.begin(), model_.list.end(), same)) {
      return what + ": table\n" + describe(real) + "instead of\n" + describe(model_.list);
    }
    if (handle_count() != model_.list.size()) return what + ": handle_count disagrees";
    if (log_.calls != model_.calls) return what + ": the library saw other calls";
    const int64_t floor = handle_idle_floor();
    for (const ModelEntry& e : model_.list) {
      if (e.kind == HANDLE_ENV && e.last_active + e.idle_timeout < floor) {
        return what + ": idle floor " + std::to_string(floor) + " after the idle deadline of environment " +
               std::to_string(e.id);
      }
    }
    return "";
  }

  std::mt19937_64 rng_;
  int64_t now_;
  Model model_;
  CallLog log_;
  std::vector<std::unique_ptr<FakeEnvironment>> envs_;
  std::vector<std::unique_ptr<FakeTransaction>> txns_;
  std::vector<std::unique_ptr<FakeCursor>> cursors_;
};

uint64_t first_seed() {
  const char* text = std::getenv("KESTRUNE_TABLE_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 1;
}

TEST_P(TableModelTest, AgreesWithThePlainList) {
  const uint64_t seed = first_seed();
  for (uint64_t round = 0; round < 30; ++round) {
    ModelRun run(seed + round, GetParam().start);
    for (int step = 0; step < 500; ++step) {
      std::string difference = run.step();
      ASSERT_EQ(difference, "") << "KESTRUNE_TABLE_SEED=" << seed + round << " step " << step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TableModelTest,
    ::testing::Values(Settings{"short", 3, 8, 12, 1'700'000'000},
                      Settings{"limits_at_the_top", 2147483647, 2147483647, 2147483647, 1'700'000'000},
                      Settings{"ids_at_the_end_of_range", 2, 6, 9, 2147483647 - 200},
                      Settings{"clock_past_2038", 3, 8, 12, int64_t{1} << 32}),
    [](const ::testing::TestParamInfo<Settings>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestrune
