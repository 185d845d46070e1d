// The load generator of bench/compare: drives our server (ONC RPC), Redis
// (RESP) or the loopback echo with the same connection threads, so that the
// three are measured by one client. Prints one CSV line per measurement:
//   label,op,connections,depth,calls,seconds,calls_per_s,p50_us,p99_us,server_cpu_us
// Exit status 0 when every reply was right, 1 when anything failed, 2 for
// a wrong command line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/compare/load_run.h"
#include "bench/compare/load_wire.h"
#include "bench/compare/rpc_setup.h"
#include "bench/compare/tls_stream.h"

namespace {

using kestrune::bench::LoadResult;
using kestrune::bench::LoadPlan;
using kestrune::bench::Operation;
using kestrune::bench::Protocol;

constexpr uint32_t kEnvNoSync = 0x20000;

const char kUsage[] =
    "usage: compare_load --protocol rpc|resp|echo [--host IPV4] --port PORT --op null|get|put|connect\n"
    "         [--connections N] [--depth D] [--threads T] [--seconds S] [--warmup S] [--keys K]\n"
    "         [--server-pid PID] [--label TEXT]\n"
    "         [--home NAME] [--nosync]       (rpc: the environment of gets and puts)\n"
    "         [--preload]                    (put every key once, report the time)\n"
    "         [--idle-envs N]                (rpc get: without, with N idle environments, without)\n"
    "         [--tls-ca F --tls-cert F --tls-key F [--tls-groups LIST]]  (rpc: every connection over TLS)\n"
    "  --op connect: new connections one after another, each with one null call, and closed\n";

// plan goes to run_load as it stands; the other fields steer only this program. connect_rate is
// kept apart from plan.op, which --op connect leaves unchanged.
struct Options {
  LoadPlan plan;
  std::string label = "run";
  std::string home = "bench";
  bool nosync = false;
  bool preload = false;
  int idle_envs = 0;
  bool connect_rate = false;  // --op connect
  std::string tls_ca, tls_certificate, tls_key, tls_groups;
};

// connect_rate is tested first, since plan.op says nothing about a connect run.
const char* op_name(const Options& o) {
  if (o.connect_rate) return "connect";
  return o.plan.op == Operation::kNull ? "null" : o.plan.op == Operation::kGet ? "get" : "put";
}

// False for an unknown flag, a missing value or a number out of range. Apart from the two switches
// handled first, a flag takes the next argument whatever it looks like: "--label --nosync" sets
// the label to "--nosync" and leaves nosync off.
bool parse(int argc, char** argv, Options* o) {
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--nosync") {
      o->nosync = true;
      continue;
    }
    if (flag == "--preload") {
      o->preload = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--protocol") {
      if (value == "rpc") o->plan.protocol = Protocol::kRpc;
      else if (value == "resp") o->plan.protocol = Protocol::kResp;
      else if (value == "echo") o->plan.protocol = Protocol::kEcho;
      else return false;
    } else if (flag == "--op") {
      if (value == "null") o->plan.op = Operation::kNull;
      else if (value == "get") o->plan.op = Operation::kGet;
      else if (value == "put") o->plan.op = Operation::kPut;
      else if (value == "connect") o->connect_rate = true;
      else return false;
    } else if (flag == "--host") {
      // Takes effect during parsing and is not kept in Options; the later connects are given only
      // a port.
      if (!kestrune::bench::set_loopback_target(value.c_str())) return false;
    } else if (flag == "--port") {
      o->plan.port = static_cast<uint16_t>(std::atoi(value.c_str()));
      have_port = o->plan.port != 0;
    } else if (flag == "--connections") {
      o->plan.connections = std::atoi(value.c_str());
    } else if (flag == "--threads") {
      o->plan.threads = std::atoi(value.c_str());
    } else if (flag == "--depth") {
      o->plan.depth = std::atoi(value.c_str());
    } else if (flag == "--seconds") {
      o->plan.seconds = std::atof(value.c_str());
    } else if (flag == "--warmup") {
      o->plan.warmup_seconds = std::atof(value.c_str());
    } else if (flag == "--keys") {
      o->plan.keys = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (flag == "--server-pid") {
      o->plan.server_pid = static_cast<pid_t>(std::atoi(value.c_str()));
    } else if (flag == "--label") {
      o->label = value;
    } else if (flag == "--home") {
      o->home = value;
    } else if (flag == "--idle-envs") {
      o->idle_envs = std::atoi(value.c_str());
    } else if (flag == "--tls-ca") {
      o->tls_ca = value;
    } else if (flag == "--tls-cert") {
      o->tls_certificate = value;
    } else if (flag == "--tls-key") {
      o->tls_key = value;
    } else if (flag == "--tls-groups") {
      o->tls_groups = value;
    } else {
      return false;
    }
  }
  // atoi, atof and strtoul give 0 for text that is no number, so these tests also refuse a
  // misspelt value. A warm-up of 0 is accepted and opens the window at once.
  return have_port && o->plan.connections > 0 && o->plan.threads > 0 && o->plan.depth > 0 && o->plan.keys > 0 && o->plan.seconds > 0;
}

// Failures go to stderr, so that stdout carries nothing but CSV lines.
bool report(const Options& o, const std::string& label, const LoadResult& r) {
  if (!r.ok) {
    std::fprintf(stderr, "compare_load: %s %s: %s\n", label.c_str(), op_name(o), r.error.c_str());
    return false;
  }
  // The rate is worked out here: 50000 calls in 2.5 s print as 20000.
  std::printf("%s,%s,%d,%d,%llu,%.3f,%.0f,%.1f,%.1f,%.2f\n", label.c_str(), op_name(o), o.plan.connections,
              o.plan.depth, static_cast<unsigned long long>(r.calls), r.seconds, r.calls / r.seconds, r.p50_us,
              r.p99_us, r.server_cpu_us_per_call);
  // Flushed so that a finished line gets out even if a later measurement fails or takes long.
  std::fflush(stdout);
  return true;
}

// Closes the load's environment when the run ends, however it ends.
class SetupConnection {
 public:
  SetupConnection() = default;
  ~SetupConnection() {
    // The environment is closed over this same connection, so this must come before stream_close.
    // A failure is only reported; the exit status is already settled.
    if (fd >= 0 && env_id >= 0) {
      std::string error;
      if (!kestrune::bench::close_environment(fd, env_id, &error)) {
        std::fprintf(stderr, "compare_load: closing the environment: %s\n", error.c_str());
      }
    }
    if (fd >= 0) kestrune::bench::stream_close(fd);
  }
  // A copy would close the same environment and descriptor a second time.
  SetupConnection(const SetupConnection&) = delete;
  SetupConnection& operator=(const SetupConnection&) = delete;
  int fd = -1;
  int32_t env_id = -1;
};

// New connections one after another for the window, each making its
// handshake (over TLS) and one null call before it closes: the rate at
// which the server takes new clients.
LoadResult connect_rate(const Options& o) {
  using Clock = std::chrono::steady_clock;
  LoadResult result;
  std::vector<uint32_t> latencies;
  const auto warm_until = Clock::now() + std::chrono::duration<double>(o.plan.warmup_seconds);
  // Marks a window that has not opened yet. cpu_before serves as that flag too, and the tests for
  // 0 or more at the end keep a negative reading out of the CPU figure.
  const int64_t cpu_before_unset = -2;
  int64_t cpu_before = cpu_before_unset;
  Clock::time_point window_start;
  const auto seconds = std::chrono::duration<double>(o.plan.seconds);
  for (;;) {
    const auto started = Clock::now();
    // The window opens at the start of a round, so no connection is counted in part: with a
    // warm-up of 1 s and a round lasting from 0.9998 to 1.0003 s, it opens at about 1.0003 s.
    if (cpu_before == cpu_before_unset && started >= warm_until) {
      cpu_before = kestrune::bench::process_cpu_ns(o.plan.server_pid);
      window_start = started;
    }
    // Checked only between rounds, so the last connection is completed and the window may run a
    // little over.
    if (cpu_before != cpu_before_unset && started - window_start >= seconds) break;
    std::string error;
    const int fd = kestrune::bench::stream_connect(o.plan.port, &error);
    std::string results;
    // One failed connection or call ends the measurement, during the warm-up as well.
    if (fd < 0 || !kestrune::bench::rpc_call(fd, 0, "", &results)) {
      result.error = fd < 0 ? error : "null call failed";
      if (fd >= 0) kestrune::bench::stream_close(fd);
      return result;
    }
    kestrune::bench::stream_close(fd);
    // The time taken runs from before the connect until after the close, so it covers the whole
    // life of a connection.
    if (cpu_before != cpu_before_unset) {
      ++result.calls;
      latencies.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count()));
    }
  }
  const int64_t cpu_after = kestrune::bench::process_cpu_ns(o.plan.server_pid);
  result.ok = true;
  // The real length is used, not the one asked for, because the last round may have passed the
  // limit.
  result.seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // With 200 sorted samples the median is at index 100 and the 99th percentile at index 198; a
    // single sample serves as both. The samples are nanoseconds, hence the division.
    result.p50_us = latencies[latencies.size() / 2] / 1000.0;
    result.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] / 1000.0;
  }
  // No calls would mean a division by zero. Otherwise 3,000,000 ns over 1500 calls are 3000 us /
  // 1500, or 2 us a call.
  if (cpu_before >= 0 && cpu_after >= 0 && result.calls > 0) {
    result.server_cpu_us_per_call = static_cast<double>(cpu_after - cpu_before) / 1000.0 / result.calls;
  }
  return result;
}

// TLS is set up first because the connections opened afterwards depend on it. Then exactly one
// kind of run follows: the connect rate, a preload, a single measurement, or three around the idle
// environments. Answers the exit status, and alters o.plan on the way.
int run(Options& o) {
  // --tls-ca alone decides this; without it the other TLS options are not used.
  if (!o.tls_ca.empty()) {
    std::string error;
    if (!kestrune::bench::stream_use_tls(o.tls_ca, o.tls_certificate, o.tls_key, o.tls_groups, &error)) {
      std::fprintf(stderr, "compare_load: TLS: %s\n", error.c_str());
      return 1;
    }
  }
  if (o.connect_rate) {
    // connect_rate opens one connection at a time, and the CSV line prints these two fields, so
    // they must say 1 whatever the command line asked for.
    o.plan.connections = 1;
    o.plan.depth = 1;
    return report(o, o.label, connect_rate(o)) ? 0 : 1;
  }
  // Lives until run returns, so the environment stays open through each measurement below and is
  // closed on the error paths too.
  SetupConnection setup;
  // Set before the next test, so that a preload given with --op null still opens a database to
  // write to.
  if (o.preload) o.plan.op = Operation::kPut;
  if (o.plan.protocol == Protocol::kRpc && o.plan.op != Operation::kNull) {
    setup.fd = kestrune::bench::stream_connect(o.plan.port);
    // Printed when the connect fails, since open_bench_database is then not called and cannot give
    // a reason of its own.
    std::string error = "cannot connect";
    o.plan.db_id = setup.fd < 0 ? -1
                                : kestrune::bench::open_bench_database(setup.fd, o.home, o.nosync ? kEnvNoSync : 0,
                                                                       "bench.db", &setup.env_id, &error);
    if (o.plan.db_id < 0) {
      std::fprintf(stderr, "compare_load: setting up: %s\n", error.c_str());
      return 1;
    }
  }
  if (o.preload) {
    // A preload returns before the idle environments are considered, so --idle-envs has no effect
    // beside it.
    o.plan.every_key_once = true;
    const LoadResult r = kestrune::bench::run_load(o.plan);
    if (!r.ok) {
      std::fprintf(stderr, "compare_load: preload: %s\n", r.error.c_str());
      return 1;
    }
    // Goes to stderr, so a preload adds no line to the CSV output.
    std::fprintf(stderr, "compare_load: %s: %u keys written in %.2f s\n", o.label.c_str(), o.plan.keys, r.seconds);
    return 0;
  }
  if (o.idle_envs == 0) return report(o, o.label, kestrune::bench::run_load(o.plan)) ? 0 : 1;

  // Without, with, and again without the idle handles, so that a drift of
  // the machine over the three shows beside the difference.
  if (!report(o, o.label + "-idle0-before", kestrune::bench::run_load(o.plan))) return 1;
  kestrune::bench::IdleEnvironments idle;
  std::string error;
  if (!idle.open(o.plan.port, o.home, o.idle_envs, &error)) {
    std::fprintf(stderr, "compare_load: idle environments: %s\n", error.c_str());
    return 1;
  }
  // With the label "run" and 100 environments the three lines are named run-idle0-before,
  // run-idle100 and run-idle0-after.
  if (!report(o, o.label + "-idle" + std::to_string(o.idle_envs), kestrune::bench::run_load(o.plan))) return 1;
  // The last measurement has to run without the idle environments, so a failed close ends the
  // comparison instead of giving a misleading third line.
  if (!idle.close()) {
    std::fprintf(stderr, "compare_load: closing the idle environments failed\n");
    return 1;
  }
  return report(o, o.label + "-idle0-after", kestrune::bench::run_load(o.plan)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A server that closes a TLS connection must not end the generator.
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(o);
}
