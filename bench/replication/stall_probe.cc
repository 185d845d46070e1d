// The longest wait one client sees: a client that puts one record after
// another (each answered before the next) for a while, on a server or a
// replica set's leader found among --hosts, and prints how many it put
// and the median, 99th percentile and longest wait, in microseconds:
//   stall_probe --hosts H1[,H2...] --seconds S [--label L]
//   label,puts,p50_us,p99_us,max_us
// A put answered with an error ends the run: the set was meant to stay up.
#include <kestrune/client.h>
#include <kestrune/store.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string hosts, label = "probe";
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--hosts") hosts = argv[i + 1];
    else if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "--label") label = argv[i + 1];
  }
  if (hosts.empty() || seconds <= 0) {
    std::fprintf(stderr, "usage: %s --hosts H1[,H2...] --seconds S [--label L]\n", argv[0]);
    return 2;
  }
  using namespace kestrune;
  RemoteOptions options;
  options.hosts = hosts.c_str();
  Environment* env = nullptr;
  Database* db = nullptr;
  int rc = remote_env_create(&env, options);
  if (rc == 0) rc = env->open("default", KDB_CREATE | KDB_INIT_MPOOL | KDB_INIT_TXN, 0);
  if (rc == 0) rc = db_create(&db, env, 0);
  if (rc == 0) rc = db->open("stall.db", nullptr, KDB_BTREE, KDB_CREATE, 0);
  if (rc != 0) {
    std::fprintf(stderr, "stall_probe: %s\n", client_strerror(rc));
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> waits;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::string value(100, 'v');
  char key[32];
  for (uint64_t n = 0; Clock::now() < end; ++n) {
    const int key_bytes = std::snprintf(key, sizeof key, "k%llu", static_cast<unsigned long long>(n % 10000));
    Datum k{}, v{};
    k.data = key;
    k.size = static_cast<uint32_t>(key_bytes);
    v.data = value.data();
    v.size = static_cast<uint32_t>(value.size());
    const auto before = Clock::now();
    rc = db->put(nullptr, &k, &v, 0);
    waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    if (rc != 0) {
      std::fprintf(stderr, "stall_probe: put %llu: %s\n", static_cast<unsigned long long>(n), client_strerror(rc));
      return 1;
    }
  }
  env->close(0);
  std::vector<double> sorted = waits;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))]; };
  std::printf("%s,%zu,%.0f,%.0f,%.0f\n", label.c_str(), sorted.size(), at(0.5), at(0.99), sorted.back());
  return 0;
}
