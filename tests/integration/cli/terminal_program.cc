#include "terminal_program.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrune::test {

TerminalProgram::TerminalProgram(const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const std::string& stdout_file) {
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 200;
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) return;
  if (pid_ == 0) {
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    if (!stdout_file.empty()) {
      int out = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      close(out);
    }
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
}

TerminalProgram::~TerminalProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void TerminalProgram::type(const std::string& bytes) {
  // Keys go to the program once its line editor has taken the terminal
  // (out of canonical mode), as a person types at the prompt it shows: the
  // prompt can reach the screen a moment before, and a key typed then is
  // read by the terminal's own line discipline, which keeps Ctrl-D as an
  // end of file that the editor never sees.
  termios mode{};
  for (int i = 0; i < 500 && master_ >= 0 && ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) != 0; ++i) {
    ::usleep(10000);
  }
  size_t done = 0;
  while (master_ >= 0 && done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool TerminalProgram::read_some(std::chrono::milliseconds wait) {
  if (master_ < 0) return false;
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[4096];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  // The terminal reads EIO once the program and its children closed it.
  if (n <= 0) return false;
  shown_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool TerminalProgram::wait_for(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t at = shown_.find(text, seen_);
    if (at != std::string::npos) {
      seen_ = at + text.size();
      return true;
    }
    if (std::chrono::steady_clock::now() >= until || !read_some(std::chrono::milliseconds(20))) {
      at = shown_.find(text, seen_);
      if (at != std::string::npos) seen_ = at + text.size();
      return at != std::string::npos;
    }
  }
}

int TerminalProgram::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    read_some(std::chrono::milliseconds(5));
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
  }
  pid_ = -1;
  // What it wrote just before it ended.
  while (read_some(std::chrono::milliseconds(50))) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TerminalResult run_on_terminal(const std::string& path, const std::vector<std::string>& args,
                               const std::string& stdout_file) {
  TerminalProgram program(path, args, {}, stdout_file);
  TerminalResult result;
  result.status = program.wait();
  result.shown = program.shown();
  return result;
}

}  // namespace kestrune::test
