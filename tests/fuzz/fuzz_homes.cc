/*
 * Keeps two store directories inside one temporary folder per process. Setup first clears the
 * folders of dead processes, then makes its own, registers both directories and leaves removal to
 * an exit handler. The folder's path in g_base is what the wipe and the open-files check build
 * their paths from, so setup has to run before either. A wipe deletes just the two LMDB files, so
 * the directories and their registrations last from one input to the next.
 */
#include "fuzz_homes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/homes.h"

namespace kestrune::fuzz {
namespace {

std::string g_base;
const char* const kHomeNames[] = {"h0", "h1"};

void remove_base() {
  std::error_code ec;
  if (!g_base.empty()) std::filesystem::remove_all(g_base, ec);
}

constexpr const char* kPrefix = "kestrune_sequence_fuzz_";

// Folders of earlier runs that ended without running their exit handlers
// (a crash, a timeout): each name holds its process id, and a folder whose
// process is gone is removed.
void remove_abandoned(const std::string& parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // Parsing stops at the underscore after the digits, so "kestrune_sequence_fuzz_4321_aB3xYz"
    // gives 4321. A name without digits gives 0 and is removed without reaching kill, where 0
    // would mean the whole process group.
    long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
    // Signal 0 delivers nothing and just tests for the process. EPERM means it is alive under
    // another user, so ESRCH alone counts as gone.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

std::string temp_folder() {
  std::string parent = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  remove_abandoned(parent);
  std::string pattern = parent + "/" + kPrefix + std::to_string(::getpid()) + "_XXXXXX";
  // mkdtemp overwrites the six X in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace

void fuzz_homes_setup() {
  if (!g_base.empty()) return;
  g_base = temp_folder();
  if (g_base.empty()) {
    std::fprintf(stderr, "sequence fuzz: cannot make a temporary folder\n");
    std::exit(1);
  }
  // Registered before the homes are made, so that the exit below removes the folder too.
  std::atexit(remove_base);
  for (const char* name : kHomeNames) {
    std::string dir = g_base + "/" + name;
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    if (ec || register_home(dir.c_str()) != 0) {
      std::fprintf(stderr, "sequence fuzz: cannot register home %s\n", dir.c_str());
      std::exit(1);
    }
  }
}

void fuzz_homes_wipe() {
  for (const char* name : kHomeNames) {
    for (const char* file : {"data.mdb", "lock.mdb"}) {
      std::string path = g_base + "/" + name + "/" + file;
      (void)::unlink(path.c_str());
    }
  }
}

bool fuzz_homes_opened_once() {
  for (const char* name : kHomeNames) {
    struct stat lock;
    if (::stat((g_base + "/" + name + "/lock.mdb").c_str(), &lock) != 0) continue;
    int open = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      struct stat st;
      // stat follows the descriptor's link to the open file, so device and inode identify it
      // whatever path opened it.
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) ++open;
    }
    // One environment holds two: LMDB's own and the store's, which keeps
    // LMDB's locks on the file from being dropped.
    if (open > 2) return false;
  }
  return true;
}

}  // namespace kestrune::fuzz
