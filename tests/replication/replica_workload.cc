// A workload for a replica set: threads that each act as one process of a
// history, on registers (read, write, compare-and-set) or on lists
// (transactions of appends and reads), recording every operation's
// invocation and completion with the monotonic clock, for the history
// checker. A call whose outcome the client cannot know (the connection
// lost or timed out in a commit, or the server answering that the outcome
// is unknown) completes as info; a refused one as fail.
//
//   replica_workload --hosts H1,H2,H3 --model registers|lists --seconds N
//                    [--threads T] [--process-base B] [--keys K]
//                    [--timeout-ms MS] --out FILE
//
// Each thread finds the leader by trying the hosts in turn, and after any
// failure that may have ended its handles starts again from a new
// environment. Exits 0 once the time is up and the history is written; 2
// on bad arguments or an output that cannot be written.
#include <kestrune/client.h>
#include <kestrune/store.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/replication/history_writer.h"

namespace {

using namespace kestrune;
using kestrune::test::HistoryWriter;

struct Options {
  std::vector<std::string> hosts;
  std::string model = "registers";
  int seconds = 10;
  int threads = 5;
  int process_base = 0;
  int keys = 5;
  uint32_t timeout_ms = 1000;
  std::string out;
};

// A replica set's statuses (client.h).
constexpr int kNotLeader = -30994, kStaleHandle = -30995, kOutcomeUnknown = -30996, kClientOutcomeUnknown = -30968;

constexpr uint32_t kEnvFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

// What a status says about an operation that changes state.
enum class Outcome { kOk, kFail, kInfo };

bool connection_lost(int rc) {
  return rc == KDB_CLIENT_DISCONNECTED || rc == KDB_CLIENT_TIMEDOUT || rc == KDB_CLIENT_NOSERVER;
}

// Whether the session must start again from a new environment.
bool session_over(int rc) {
  return connection_lost(rc) || rc == kNotLeader || rc == KDB_SERVER_UNKNOWN_ID ||
         rc == kStaleHandle || rc == kOutcomeUnknown;
}

// A commit's (or a write of its own's) status as the history records it.
Outcome commit_outcome(int rc) {
  if (rc == 0) return Outcome::kOk;
  if (connection_lost(rc) || rc == kOutcomeUnknown || rc == kClientOutcomeUnknown) return Outcome::kInfo;
  return Outcome::kFail;
}

Datum datum(const std::string& s) {
  Datum d{};
  d.data = const_cast<char*>(s.data());
  d.size = static_cast<uint32_t>(s.size());
  return d;
}

// One thread's connection to whichever member leads.
class Session {
 public:
  Session(const Options& options, unsigned seed) : options_(options), next_host_(seed % options.hosts.size()) {}
  ~Session() { close(); }

  // The database on the leader, or null when no member leads now.
  Database* db() {
    if (db_ != nullptr) return db_;
    for (size_t tries = 0; tries < options_.hosts.size(); ++tries) {
      const std::string& host = options_.hosts[next_host_];
      RemoteOptions remote;
      remote.host = host.c_str();
      remote.call_timeout_ms = options_.timeout_ms;
      int rc = remote_env_create(&env_, remote);
      if (rc == 0) rc = env_->open("default", kEnvFlags, 0);
      if (rc == 0) rc = db_create(&db_, env_, 0);
      // A creation racing another one answers a conflict: the next try
      // finds it made.
      if (rc == 0) rc = db_->open("history.db", nullptr, KDB_BTREE, KDB_CREATE, 0);
      if (rc == 0) return db_;
      close();
      next_host_ = (next_host_ + 1) % options_.hosts.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return nullptr;
  }
  Environment* env() const { return env_; }
  // After a status that may have ended the session.
  void after(int rc) {
    if (session_over(rc)) close();
  }
  void close() {
    if (env_ != nullptr) (void)env_->close(0);
    env_ = nullptr;
    db_ = nullptr;
  }

 private:
  const Options& options_;
  size_t next_host_;
  Environment* env_ = nullptr;
  Database* db_ = nullptr;
};

// The value under key (absent: false), read in txn (null: on its own).
int read_value(Database* db, Transaction* txn, const std::string& key, std::string* value, bool* present) {
  Datum k = datum(key), d{};
  const int rc = db->get(txn, &k, &d, 0);
  *present = rc == 0;
  if (rc == 0) value->assign(static_cast<const char*>(d.data), d.size);
  return rc == KDB_NOTFOUND ? 0 : rc;
}

class Worker {
 public:
  Worker(const Options& options, int process, HistoryWriter* history)
      : options_(options), process_(process), history_(history), session_(options, process), random_(process) {}

  void run(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      Database* db = session_.db();
      if (db == nullptr) continue;
      if (options_.model == "lists") {
        list_transaction(db);
      } else {
        register_op(db);
      }
    }
  }

 private:
  // The two models share the database: their keys apart. A list key takes
  // appends for two seconds and then gives way to a new one, so that a
  // read's list, and the history, stay short.
  std::string key(int n) const {
    if (options_.model != "lists") return "r" + std::to_string(n);
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                         begun_).count() / 2;
    return "l" + std::to_string(window * options_.keys + n);
  }
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  // Values unique across the whole history: the process and a counter.
  long unique() { return static_cast<long>(process_) * 100000000L + ++counter_; }

  void register_op(Database* db) {
    const int k = pick(options_.keys);
    const std::string name = key(k);
    // A compare-and-set needs a value to compare against: one this process
    // saw of the key.
    const int kind = seen_[k].empty() ? pick(2) : pick(3);
    if (kind == 0) {
      const uint64_t id = history_->invoke(process_, "read " + name);
      std::string value;
      bool present = false;
      const int rc = read_value(db, nullptr, name, &value, &present);
      session_.after(rc);
      if (rc != 0) {
        history_->complete(id, process_, "fail", "read " + name);
      } else {
        seen_[k] = present ? value : "";
        history_->complete(id, process_, "ok", "read " + name + " " + (present ? value : "absent"));
      }
    } else if (kind == 1) {
      const std::string v = std::to_string(unique());
      const std::string op = "write " + name + " " + v;
      const uint64_t id = history_->invoke(process_, op);
      Datum kd = datum(name), vd = datum(v);
      const int rc = db->put(nullptr, &kd, &vd, 0);
      session_.after(rc);
      if (rc == 0) seen_[k] = v;
      history_->complete(id, process_, outcome_word(commit_outcome(rc)), op);
    } else {
      // Against the last value this process wrote or read of the key: often
      // enough still there to succeed.
      const std::string expected = seen_[k];
      const std::string v = std::to_string(unique());
      const std::string op = "cas " + name + " " + expected + " " + v;
      const uint64_t id = history_->invoke(process_, op);
      const Outcome outcome = compare_and_set(db, name, expected, v);
      if (outcome == Outcome::kOk) seen_[k] = v;
      history_->complete(id, process_, outcome_word(outcome), op);
    }
  }

  Outcome compare_and_set(Database* db, const std::string& name, const std::string& expected, const std::string& v) {
    Transaction* txn = nullptr;
    int rc = txn_begin(session_.env(), nullptr, &txn, 0);
    if (rc != 0) {
      session_.after(rc);
      return Outcome::kFail;
    }
    std::string value;
    bool present = false;
    rc = read_value(db, txn, name, &value, &present);
    if (rc == 0 && (!present || value != expected)) rc = -1;
    if (rc == 0) {
      Datum kd = datum(name), vd = datum(v);
      rc = db->put(txn, &kd, &vd, 0);
    }
    if (rc != 0) {
      (void)txn_abort(txn);
      session_.after(rc);
      return Outcome::kFail;
    }
    rc = txn_commit(txn, 0);
    session_.after(rc);
    return commit_outcome(rc);
  }

  void list_transaction(Database* db) {
    struct MicroOp {
      bool append;
      std::string key;  // chosen once: list keys change with time
      long element;
      std::string read;  // what a read saw, its elements separated by spaces
    };
    std::vector<MicroOp> ops(1 + pick(4));
    for (MicroOp& op : ops) {
      op.append = pick(2) == 0;
      op.key = key(pick(options_.keys));
      op.element = op.append ? unique() : 0;
    }
    auto describe = [&](bool with_reads) {
      std::string text = "txn";
      for (size_t i = 0; i < ops.size(); ++i) {
        const MicroOp& op = ops[i];
        text += i == 0 ? " " : "; ";
        if (op.append) {
          text += "append " + op.key + " " + std::to_string(op.element);
        } else {
          text += "read " + op.key + (with_reads ? " [" + op.read + "]" : "");
        }
      }
      return text;
    };
    const uint64_t id = history_->invoke(process_, describe(false));
    Transaction* txn = nullptr;
    int rc = txn_begin(session_.env(), nullptr, &txn, 0);
    for (size_t i = 0; rc == 0 && i < ops.size(); ++i) {
      MicroOp& op = ops[i];
      std::string value;
      bool present = false;
      const std::string& name = op.key;
      rc = read_value(db, txn, name, &value, &present);
      if (rc != 0) break;
      if (op.append) {
        if (!value.empty()) value += ' ';
        value += std::to_string(op.element);
        Datum kd = datum(name), vd = datum(value);
        rc = db->put(txn, &kd, &vd, 0);
      } else {
        op.read = value;
      }
    }
    if (rc != 0) {
      if (txn != nullptr) (void)txn_abort(txn);
      session_.after(rc);
      history_->complete(id, process_, "fail", describe(false));
      return;
    }
    rc = txn_commit(txn, 0);
    session_.after(rc);
    const Outcome outcome = commit_outcome(rc);
    history_->complete(id, process_, outcome_word(outcome), describe(outcome == Outcome::kOk));
  }

  static const char* outcome_word(Outcome o) { return o == Outcome::kOk ? "ok" : o == Outcome::kFail ? "fail" : "info"; }

  const Options& options_;
  int process_;
  HistoryWriter* history_;
  Session session_;
  std::mt19937 random_;
  long counter_ = 0;
  const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  std::vector<std::string> seen_ = std::vector<std::string>(64);
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--hosts") {
      std::stringstream in(value);
      for (std::string host; std::getline(in, host, ',');) {
        if (!host.empty()) o->hosts.push_back(host);
      }
    } else if (arg == "--model") {
      o->model = value;
    } else if (arg == "--seconds") {
      o->seconds = std::atoi(value.c_str());
    } else if (arg == "--threads") {
      o->threads = std::atoi(value.c_str());
    } else if (arg == "--process-base") {
      o->process_base = std::atoi(value.c_str());
    } else if (arg == "--keys") {
      o->keys = std::atoi(value.c_str());
    } else if (arg == "--timeout-ms") {
      o->timeout_ms = static_cast<uint32_t>(std::atoi(value.c_str()));
    } else if (arg == "--out") {
      o->out = value;
    } else {
      return false;
    }
  }
  return !o->hosts.empty() && !o->out.empty() && o->seconds > 0 && o->threads > 0 && o->keys > 0 &&
         o->keys <= 64 && (o->model == "registers" || o->model == "lists") && o->timeout_ms > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --hosts H1,H2,... --model registers|lists --seconds N [--threads T] "
                 "[--process-base B] [--keys K<=64] [--timeout-ms MS] --out FILE\n",
                 argv[0]);
    return 2;
  }
  HistoryWriter history;
  if (!history.open(options.out, options.model)) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], options.out.c_str(), std::strerror(errno));
    return 2;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < options.threads; ++t) {
    threads.emplace_back([&, t] { Worker(options, options.process_base + t, &history).run(until); });
  }
  for (std::thread& t : threads) t.join();
  return history.close() ? 0 : 2;
}
