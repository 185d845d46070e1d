// A replica set under faults, checked: three members on test hosts of
// their own, clients on two more running register operations and list
// transactions (replica_workload) while a nemesis kills the leader or
// another member (SIGKILL, then a restart), pauses one (SIGSTOP), cuts one
// off the network or the leader off the others, and slows every link; then
// the histories are checked (check_history): registers for linearizability,
// lists for the anomalies snapshot isolation forbids, lost writes among
// them. The last line printed is the verdict:
//
//   linearizable: N operations, K nemesis events, 0 lost
//
// or what failed. Exit status 0 only when the histories check; 77 when test
// hosts cannot be made here (the test is skipped); 1 otherwise.
//
//   check_replication [--minutes M] [--seed S] [--keep DIR]
//
// --keep leaves the histories, configurations and the members' output in
// DIR. The server, workload and checker are this build's ($KESTRUNE_SERVER
// overrides the server).
#include <kestrune/client.h>
#include <kestrune/replica_status.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_hosts.h"

namespace {

using namespace std::chrono_literals;
using kestrune::test::ServerProcess;
using kestrune::test::TempDir;
using kestrune::test::TestHosts;
using Clock = std::chrono::steady_clock;

constexpr int kMembers = 3;
constexpr int kRegisterHost = 3, kListHost = 4;

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

struct Options {
  double minutes = 1;
  unsigned seed = 1;
  std::string keep;
};

class ReplicaSet {
 public:
  ReplicaSet(TestHosts* hosts, const std::string& root) : hosts_(hosts), root_(root) {
    for (int i = 0; i < kMembers; ++i) {
      const std::string dir = root_ + "/member" + std::to_string(i + 1);
      std::string peers;
      for (int j = 0; j < kMembers; ++j) {
        if (j == i) continue;
        if (!peers.empty()) peers += ", ";
        peers += "{ id = " + std::to_string(j + 1) + ", address = \"" + hosts_->address(j) + ":7100\" }";
      }
      (void)std::system(("mkdir -p " + dir + "/home/default " + dir + "/raft").c_str());
      std::ofstream(dir + "/server.toml") << "verbose = true\n"
                                          << "serve_remote_anonymous = true\n"
                                          << "[[home]]\npath = \"" << dir << "/home/default\"\n"
                                          << "[replication]\nid = " << i + 1 << "\n"
                                          << "address = \"" << hosts_->address(i) << ":7100\"\n"
                                          << "data_dir = \"" << dir << "/raft\"\n"
                                          << "peers = [ " << peers << " ]\n"
                                          // Small, so that snapshots are taken and sent under the nemesis.
                                          << "snapshot_threshold = 2048\nsnapshot_trailing = 512\n";
      configs_.push_back(dir + "/server.toml");
      servers_.emplace_back();
    }
  }

  bool start(int i) {
    servers_[i] = hosts_->start_server(i, {"-c", configs_[i]});
    return servers_[i] != nullptr && servers_[i]->wait_ready(20s);
  }
  bool running(int i) { return servers_[i] != nullptr && servers_[i]->running(); }
  pid_t pid(int i) const { return servers_[i] != nullptr ? servers_[i]->pid() : -1; }
  // Keeps what the member wrote before it goes.
  void save_output(int i) {
    if (servers_[i] == nullptr) return;
    std::ofstream(root_ + "/member" + std::to_string(i + 1) + "/output.txt", std::ios::app) << servers_[i]->out();
  }
  void stop(int i) {
    save_output(i);
    servers_[i].reset();
  }
  std::string hosts_list() const {
    std::string list;
    for (int i = 0; i < kMembers; ++i) list += (i == 0 ? "" : ",") + hosts_->address(i);
    return list;
  }
  // The member that says it leads, or -1.
  int leader() {
    for (int i = 0; i < kMembers; ++i) {
      if (!running(i)) continue;
      kestrune::RemoteOptions remote;
      const std::string host = hosts_->address(i);
      remote.host = host.c_str();
      remote.call_timeout_ms = 500;
      kestrune::ReplicaStatusReport report;
      if (kestrune::replica_status_get(remote, &report) == 0 && report.role == "leader") return i;
    }
    return -1;
  }

 private:
  TestHosts* hosts_;
  std::string root_;
  std::vector<std::string> configs_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// The nemesis, one fault at a time, each undone before the next.
class Nemesis {
 public:
  Nemesis(TestHosts* hosts, ReplicaSet* set, unsigned seed, const std::string& log_path)
      : hosts_(hosts), set_(set), random_(seed), log_(log_path) {}

  void run_until(Clock::time_point until) {
    while (Clock::now() + 6s < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random_() % 2000));
      const int kind = static_cast<int>(random_() % 6);
      const int leader = set_->leader();
      const int victim = kind == 0 && leader >= 0 ? leader : static_cast<int>(random_() % kMembers);
      switch (kind) {
        case 0:
        case 1:
          note("kill member " + std::to_string(victim + 1) + (victim == leader ? " (leader)" : ""));
          set_->save_output(victim);
          TestHosts::kill(set_->pid(victim));
          std::this_thread::sleep_for(std::chrono::milliseconds(500 + random_() % 2500));
          note("restart member " + std::to_string(victim + 1));
          set_->stop(victim);
          if (!set_->start(victim)) note("member " + std::to_string(victim + 1) + " did not start again");
          break;
        case 2:
          note("pause member " + std::to_string(victim + 1));
          TestHosts::pause(set_->pid(victim));
          std::this_thread::sleep_for(std::chrono::milliseconds(500 + random_() % 2500));
          note("resume member " + std::to_string(victim + 1));
          TestHosts::resume(set_->pid(victim));
          break;
        case 3:
          note("partition member " + std::to_string(victim + 1) + " from everyone");
          hosts_->partition(victim);
          std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random_() % 3000));
          note("heal");
          hosts_->heal();
          break;
        case 4: {
          if (leader < 0) break;
          std::vector<int> others;
          for (int i = 0; i < kMembers; ++i) {
            if (i != leader) others.push_back(i);
          }
          note("partition the leader, member " + std::to_string(leader + 1) + ", from the other members");
          hosts_->partition(leader, others);
          std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random_() % 3000));
          note("heal");
          hosts_->heal();
          break;
        }
        case 5:
          note("delay every link by 5 ms, give or take 3");
          hosts_->set_delay(5ms, 3ms);
          std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random_() % 3000));
          note("no delay");
          hosts_->clear_delay();
          break;
      }
      ++faults_;
    }
  }
  // Ends every fault: the links whole, every member running.
  void settle() {
    hosts_->heal();
    hosts_->clear_delay();
    for (int i = 0; i < kMembers; ++i) {
      TestHosts::resume(set_->pid(i));
      if (!set_->running(i)) {
        set_->stop(i);
        (void)set_->start(i);
      }
    }
  }
  int faults() const { return faults_; }

 private:
  void note(const std::string& what) {
    log_ << "nemesis " << now_ns() << " info " << what << "\n" << std::flush;
    std::printf("%s\n", what.c_str());
    std::fflush(stdout);
  }
  TestHosts* hosts_;
  ReplicaSet* set_;
  std::mt19937 random_;
  std::ofstream log_;
  int faults_ = 0;
};

// What check_history said: its exit status and its lines.
struct Verdict {
  int status = -1;
  std::string output;
};

Verdict check(const std::string& model, const std::vector<std::string>& files) {
  std::string command = std::string(KESTRUNE_BUILT_CHECKER) + " --model " + model;
  for (const std::string& f : files) command += " " + f;
  Verdict v;
  std::FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return v;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) v.output += buffer;
  const int status = pclose(p);
  v.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return v;
}

// What check_history found: its summary lines when the history checks
// (the anomalies snapshot isolation allows are left out), else its first
// lines, cut to a readable width.
void print_checked(const Verdict& v) {
  std::istringstream lines(v.output);
  int shown = 0;
  for (std::string line; std::getline(lines, line);) {
    const bool summary = line.rfind("history:", 0) == 0 || line.rfind("registers:", 0) == 0 ||
                         line.rfind("lists:", 0) == 0 || line.rfind("verdict:", 0) == 0;
    if (v.status == 0 ? !summary : ++shown > 200) continue;
    if (line.size() > 300) line = line.substr(0, 300) + " ...";
    std::printf("%s\n", line.c_str());
  }
}

// "N operations" from check_history's summary line.
long operations_in(const std::string& output) {
  const size_t at = output.find("history: ");
  return at == std::string::npos ? 0 : std::atol(output.c_str() + at + 9);
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[i + 1];
    if (flag == "--minutes") {
      o->minutes = std::atof(value.c_str());
    } else if (flag == "--seed") {
      o->seed = static_cast<unsigned>(std::atoi(value.c_str()));
    } else if (flag == "--keep") {
      o->keep = value;
    } else {
      return false;
    }
  }
  return o->minutes > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s [--minutes M] [--seed S] [--keep DIR]\n", argv[0]);
    return 2;
  }
  setenv("KESTRUNE_SERVER", KESTRUNE_BUILT_SERVER, 0);
  std::string why;
  if (!TestHosts::available(&why)) {
    std::printf("skipped: no test hosts here: %s\n", why.c_str());
    return 77;
  }
  std::unique_ptr<TestHosts> hosts = TestHosts::make(kMembers + 2, &why);
  if (hosts == nullptr) {
    std::printf("failed: cannot make the test hosts: %s\n", why.c_str());
    return 1;
  }
  TempDir temp;
  const std::string root = options.keep.empty() ? temp.path() : options.keep;
  (void)std::system(("mkdir -p " + root).c_str());
  ReplicaSet set(hosts.get(), root);
  for (int i = 0; i < kMembers; ++i) {
    if (!set.start(i)) {
      std::printf("failed: member %d did not start\n", i + 1);
      return 1;
    }
  }
  const auto begun = Clock::now();
  while (set.leader() < 0 && Clock::now() - begun < 20s) std::this_thread::sleep_for(50ms);
  if (set.leader() < 0) {
    std::printf("failed: no member leads\n");
    return 1;
  }

  // The workloads run until the end; the nemesis stops a few seconds
  // before it, so that the last writes are read after every fault healed.
  const int seconds = static_cast<int>(options.minutes * 60);
  const std::string workload = KESTRUNE_BUILT_WORKLOAD;
  const std::string registers = root + "/registers.hist", lists = root + "/lists.hist";
  const std::string nemesis_log = root + "/nemesis.hist";
  int register_status = -1, list_status = -1;
  std::string register_output, list_output;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::thread register_client([&] {
    register_status = hosts->run(kRegisterHost,
                                 {workload, "--hosts", set.hosts_list(), "--model", "registers", "--seconds",
                                  std::to_string(seconds), "--threads", "5", "--keys", "5", "--out", registers},
                                 &register_output, std::chrono::seconds(seconds + 120));
  });
  std::thread list_client([&] {
    list_status = hosts->run(kListHost,
                             {workload, "--hosts", set.hosts_list(), "--model", "lists", "--seconds",
                              std::to_string(seconds), "--threads", "5", "--keys", "8", "--process-base", "100",
                              "--out", lists},
                             &list_output, std::chrono::seconds(seconds + 120));
  });
  Nemesis nemesis(hosts.get(), &set, options.seed, nemesis_log);
  nemesis.run_until(until - 5s);
  nemesis.settle();
  register_client.join();
  list_client.join();
  for (int i = 0; i < kMembers; ++i) set.save_output(i);
  if (register_status != 0 || list_status != 0) {
    std::printf("%s%s", register_output.c_str(), list_output.c_str());
    std::printf("failed: the workload ended with status %d (registers) and %d (lists)\n", register_status,
                list_status);
    return 1;
  }

  const Verdict r = check("registers", {registers, nemesis_log});
  const Verdict l = check("lists", {lists, nemesis_log});
  print_checked(r);
  print_checked(l);
  const long operations = operations_in(r.output) + operations_in(l.output);
  if (r.status == 0 && l.status == 0) {
    std::printf("linearizable: %ld operations, %d nemesis events, 0 lost\n", operations, nemesis.faults());
    return 0;
  }
  std::printf("not linearizable: %ld operations, %d nemesis events; registers: %s, lists: %s (histories in %s)\n",
              operations, nemesis.faults(), r.status == 0 ? "valid" : "INVALID", l.status == 0 ? "valid" : "INVALID",
              root.c_str());
  return 1;
}
