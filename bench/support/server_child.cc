/*
 * Runs a server binary as a child process on its own temporary folder. The constructor forks and
 * then polls until the caller's check succeeds, the child exits or the time runs out; the
 * destructor kills and reaps what is left before it deletes the folder.
 */
#include "server_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace kestrune::bench {
namespace {

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrune-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable copy with its own
  // terminator.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

}  // namespace

ServerChild::ServerChild(const std::string& binary, const std::function<bool()>& answers) : dir_(make_temp_dir()) {
  if (dir_.empty()) return;
  std::string home = dir_ + "/home";
  std::filesystem::create_directory(home);
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string argv0 = binary;
    std::string flag = "-h";
    char* argv[] = {argv0.data(), flag.data(), home.data(), nullptr};
    execv(binary.c_str(), argv);
    // Reached only if execv failed; _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  if (pid_ < 0) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // This waitpid has reaped the child and its pid may be reused, so -1 keeps the destructor
      // from signalling another process.
      pid_ = -1;
      return;
    }
    if (answers()) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServerChild::~ServerChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace kestrune::bench
