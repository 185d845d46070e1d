// db_get latency seen by a well-behaved client (one call at a time) with
// the server otherwise idle, and while a backup of the same home streams to
// another client. The home is filled through the embedded library before
// the server starts, so that filling costs no round trips.
//
//   backup_latency DIR [MiB [CHUNK_KIB]]   (defaults 1024 and the client's;
//                                          DIR is made and left behind)
#include <kestrune/backup.h>
#include <kestrune/client.h>
#include <kestrune/store.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// fill divides its byte target by this, so 1024 MiB becomes 16384 records. Keep it a multiple of
// 8: values are overwritten eight bytes at a time, and a shorter tail would make the last replace
// lengthen the string.
constexpr size_t kValueBytes = 64 * 1024;
constexpr int kKeys = 1000;  // small records the measuring client reads

[[noreturn]] void die(const char* what, int rc) {
  std::fprintf(stderr, "backup_latency: %s: %s\n", what, kestrune::client_strerror(rc));
  std::exit(1);
}

// Bulk records come first and give the backup its volume; the small ones that measure reads
// follow. Bulk puts are grouped up to 256 to a transaction, 16 MiB of values, so that one commit
// covers many puts.
void fill(const std::string& home, uint64_t bytes) {
  kestrune::Environment* env = nullptr;
  int rc = kestrune::db_env_create(&env, 0);
  if (rc == 0) rc = env->open(home.c_str(), kestrune::KDB_CREATE | kestrune::KDB_INIT_TXN, 0);
  if (rc != 0) die("open the home", rc);
  kestrune::Database* db = nullptr;
  if ((rc = kestrune::db_create(&db, env, 0)) != 0 ||
      (rc = db->open("bulk.db", nullptr, kestrune::KDB_BTREE, kestrune::KDB_CREATE, 0)) != 0) {
    die("create bulk.db", rc);
  }
  std::mt19937_64 random(7);
  std::string value(kValueBytes, '\0');
  const uint64_t records = bytes / kValueBytes;
  // The inner loop advances done, so the last transaction holds whatever is left: 300 records make
  // one of 256 and one of 44.
  for (uint64_t done = 0; done < records;) {
    kestrune::Transaction* txn = nullptr;
    if ((rc = kestrune::txn_begin(env, nullptr, &txn, 0)) != 0) die("begin", rc);
    for (int i = 0; i < 256 && done < records; ++i, ++done) {
      for (size_t j = 0; j < value.size(); j += 8) {
        const uint64_t r = random();
        value.replace(j, 8, reinterpret_cast<const char*>(&r), 8);
      }
      char key[32];
      // Zero padding to twelve digits makes the keys' byte order equal their numeric order;
      // without it bulk-10 would sort before bulk-9.
      const int n = std::snprintf(key, sizeof key, "bulk-%012llu", static_cast<unsigned long long>(done));
      kestrune::Datum k{key, static_cast<uint32_t>(n), 0, 0, 0, 0, 0};
      kestrune::Datum v{value.data(), static_cast<uint32_t>(value.size()), 0, 0, 0, 0, 0};
      if ((rc = db->put(txn, &k, &v, 0)) != 0) die("put", rc);
    }
    if ((rc = kestrune::txn_commit(txn, 0)) != 0) die("commit", rc);
  }
  // These names, small-0 to small-999, must match the ones measure draws, since a get that fails
  // there ends the program.
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "small-" + std::to_string(i);
    kestrune::Datum k{key.data(), static_cast<uint32_t>(key.size()), 0, 0, 0, 0, 0};
    kestrune::Datum v{key.data(), static_cast<uint32_t>(key.size()), 0, 0, 0, 0, 0};
    if ((rc = db->put(nullptr, &k, &v, 0)) != 0) die("put", rc);
  }
  db->close(0);
  env->close(0);
}

// Returns as soon as the child exists, which may be before the server listens; main makes up for
// that by retrying its connection.
pid_t start_server(const std::string& home) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(KESTRUNE_SERVER_BINARY, KESTRUNE_SERVER_BINARY, "-h", home.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the stdio flush, so output the parent had
    // buffered at the fork is not written a second time by the child.
    _exit(127);
  }
  return pid;
}

struct Figures {
  size_t calls = 0;
  double p50 = 0, p99 = 0, max = 0, seconds = 0;
};

// Takes the samples by value because it sorts them. Percentiles are picked by index: of 1000
// samples, p50 is element 500 and p99 element 990. Without samples the latencies stay zero, which
// can happen when a backup ends before the first call.
Figures summarize(std::vector<double> us, double seconds) {
  Figures f;
  f.calls = us.size();
  f.seconds = seconds;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.p50 = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.max = us.back();
  return f;
}

// db_get round trips until stop is set (or for `seconds` when stop is null).
Figures measure(kestrune::Database* db, const std::atomic<bool>* stop, double seconds) {
  std::vector<double> us;
  us.reserve(1 << 20);
  // Reseeded on each call, so the runs alone and during the backup start through the same sequence
  // of keys.
  std::mt19937 random(11);
  const auto start = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (stop != nullptr ? stop->load() : std::chrono::duration<double>(now - start).count() >= seconds) break;
    std::string key = "small-" + std::to_string(random() % kKeys);
    kestrune::Datum k{key.data(), static_cast<uint32_t>(key.size()), 0, 0, 0, 0, 0};
    kestrune::Datum v{};
    const auto t0 = Clock::now();
    const int rc = db->get(nullptr, &k, &v, 0);
    const auto t1 = Clock::now();
    if (rc != 0) die("db_get", rc);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return summarize(std::move(us), std::chrono::duration<double>(Clock::now() - start).count());
}

void print(const char* label, const Figures& f) {
  std::printf("%-16s %9zu calls %7.1f s   p50 %7.1f us   p99 %7.1f us   max %8.1f us\n", label, f.calls, f.seconds,
              f.p50, f.p99, f.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: backup_latency DIR [MiB]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  kestrune::BackupOptions options;
  // KiB to bytes: 256 becomes 262144. Zero stands for the client's default, which the report below
  // prints in its place.
  options.chunk_bytes = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10) << 10) : 0;
  // The last component has to stay equal to the name "bench" that env->open and backup_take use
  // below.
  const std::string home = dir + "/bench";
  ::mkdir(dir.c_str(), 0755);
  ::mkdir(home.c_str(), 0755);
  const auto fill_start = Clock::now();
  fill(home, mib << 20);
  std::printf("filled %llu MiB in %.1f s\n", static_cast<unsigned long long>(mib),
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  const pid_t server = start_server(home);
  kestrune::Environment* env = nullptr;
  int rc = kestrune::KDB_CLIENT_NOSERVER;
  // Up to 200 tries 50 ms apart give the new server about ten seconds to accept a connection.
  for (int i = 0; i < 200; ++i) {
    rc = kestrune::remote_env_create(&env, "localhost", 0);
    if (rc == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rc != 0) die("connect", rc);
  kestrune::Database* db = nullptr;
  if ((rc = env->open("bench", 0, 0)) != 0 || (rc = kestrune::db_create(&db, env, 0)) != 0 ||
      (rc = db->open("bulk.db", nullptr, kestrune::KDB_BTREE, 0, 0)) != 0) {
    die("open bulk.db remotely", rc);
  }
  measure(db, nullptr, 1.0);  // warm-up
  const Figures alone = measure(db, nullptr, 10.0);

  std::atomic<bool> done{false};
  int backup_rc = 0;
  std::string detail;
  kestrune::BackupHeader header;
  const std::string file = dir + "/bench.backup";
  double backup_seconds = 0;
  // The thread writes backup_rc, detail, header and backup_seconds without a lock, so main may
  // read them only after join. While both run, done is the variable that signals between them.
  std::thread backup([&] {
    const auto t0 = Clock::now();
    backup_rc = kestrune::backup_take(nullptr, "bench", file.c_str(), options, &header, &detail);
    backup_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Set on failure as well, or measure would never return.
    done = true;
  });
  const Figures during = measure(db, &done, 0);
  backup.join();
  if (backup_rc != 0) {
    std::fprintf(stderr, "backup_latency: backup: %s\n", detail.c_str());
    return 1;
  }
  std::printf("chunks of at most %u KiB\n", (options.chunk_bytes != 0 ? options.chunk_bytes : kestrune::KDB_BACKUP_DEFAULT_CHUNK_BYTES) >> 10);
  print("alone", alone);
  print("during backup", during);
  std::printf("backup: %llu bytes in %.2f s (%.0f MiB/s)\n", static_cast<unsigned long long>(header.payload_bytes),
              backup_seconds, static_cast<double>(header.payload_bytes) / (1 << 20) / backup_seconds);
  ::unlink(file.c_str());
  db->close(0);
  env->close(0);
  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);
  return 0;
}
