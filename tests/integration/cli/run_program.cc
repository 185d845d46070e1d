/*
 * Runs a child program with fork and execv, either to its end in one call or as an object that a
 * test feeds, watches and signals. Standard output and error go to files in a temporary directory,
 * so the child cannot stall on a full pipe and the test can read what is there at any time. Both
 * forms poll waitpid without blocking against a limit on the steady clock, then fold the wait
 * status into one number. In the long-running form, ended_ records that the child has been reaped,
 * and later signals and waits depend on it.
 */
#include "run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "server_process.h"

namespace kestrune::test {

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args, const std::string& input,
                          std::chrono::milliseconds limit) {
  ProgramResult result;
  TempDir dir;
  std::string in_path = dir.sub("stdin"), out_path = dir.sub("stdout"), err_path = dir.sub("stderr");
  {
    // The inner block closes the stream, which flushes the input to disk before the child opens
    // the file.
    std::ofstream in(in_path, std::ios::binary);
    in << input;
  }
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    // The argument pointers lead into the strings of all, which must stay unchanged until execv
    // has copied them.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails, so a path that cannot be run gives status 127, while -1 means
    // that fork failed. _exit skips the exit handlers and stdio buffers inherited from the test.
    _exit(127);
  }
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() - start > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A program killed at the limit by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace kestrune::test

namespace kestrune::test {

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args,
                               const std::string& stdin_file)
    : dir_(std::make_unique<TempDir>()), out_path_(dir_->sub("stdout")), err_path_(dir_->sub("stderr")) {
  // A program that ends while we still feed it must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2] = {-1, -1};
  // With a stdin_file no pipe is made: both ends stay -1, the closes below are skipped and input_
  // becomes -1. If pipe fails, pid_ stays -1 and started() is false.
  if (stdin_file.empty() && pipe(pipe_fds) != 0) return;
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  start_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ < 0) return;
  if (pid_ == 0) {
    int in = stdin_file.empty() ? pipe_fds[0] : open(stdin_file.c_str(), O_RDONLY);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The child must drop its copy of the write end, or it would not see end of file once the test
    // closes its own.
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    // The test's own SIGPIPE setting is not the program's.
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  if (pipe_fds[0] >= 0) close(pipe_fds[0]);
  input_ = pipe_fds[1];
}

RunningProgram::~RunningProgram() {
  close_input();
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool RunningProgram::write_input(const std::string& bytes) {
  size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from done. Without an open pipe,
  // only an empty string counts as written.
  while (input_ >= 0 && done < bytes.size()) {
    ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

void RunningProgram::close_input() {
  if (input_ >= 0) close(input_);
  // The -1 makes a second call harmless; wait and the destructor both close the input.
  input_ = -1;
}

void RunningProgram::signal(int signal_number) {
  // Once the child is reaped its pid may belong to another process, so it gets no signal.
  if (pid_ > 0 && !ended_) kill(pid_, signal_number);
}

std::string RunningProgram::out_so_far() const { return read_file(out_path_); }
std::string RunningProgram::err_so_far() const { return read_file(err_path_); }

bool RunningProgram::wait_for(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (read_file(path).find(text) != std::string::npos) return true;
    if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    // The text may have been written between the read above and the exit, so the file is read once
    // more now that the child has ended.
    if (ended_) return read_file(path).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool RunningProgram::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(err_path_, text, limit);
}

bool RunningProgram::wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(out_path_, text, limit);
}

ProgramResult RunningProgram::wait(std::chrono::milliseconds limit) {
  ProgramResult result;
  close_input();
  if (pid_ <= 0) return result;
  while (!ended_) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      ended_ = true;
      break;
    }
    // The limit counts from the start of the program, not from this call: with 60 s, a program
    // started 50 s ago has 10 s left.
    if (std::chrono::steady_clock::now() - start_ > limit) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      ended_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  result.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  result.out = read_file(out_path_);
  result.err = read_file(err_path_);
  return result;
}

}  // namespace kestrune::test
