/*
 * Turns SIGTERM and SIGINT into something the service loop can read, and ends the handles clients
 * left open. termination_set() names the signals for the blocking, the descriptor and the later
 * unblocking, so those three stay in step. Handles are ended in two passes, transactions before
 * environments, each over a list of ids gathered beforehand.
 */
#include "server/shutdown.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <vector>

#include "handles/handle_objects.h"
#include "handles/handle_table.h"

namespace kestrune {
namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// _exit may be called from a signal handler, unlike exit, and flushes no stdio buffers. SIGTERM
// (15) gives status 143, SIGINT (2) gives 130.
extern "C" void exit_at_once(int signal_number) { _exit(128 + signal_number); }

// Ids first, library calls after: each call releases entries, and the walk
// must not step from a released one.
std::vector<int32_t> ids_of(HandleGroup group, bool (*wanted)(const handle_entry*)) {
  std::vector<int32_t> ids;
  for (handle_entry* entry = handle_group_first(group); entry != nullptr; entry = handle_group_next(entry)) {
    if (wanted(entry)) ids.push_back(entry->id);
  }
  return ids;
}

}  // namespace

int open_termination_signals() {
  const sigset_t set = termination_set();
  sigset_t previous;
  if (sigprocmask(SIG_BLOCK, &set, &previous) != 0) return -1;
  // The signals must be blocked already: an unblocked one would take its default action and end
  // the process instead of waiting here.
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
  return fd;
}

int take_termination_signal(int fd) {
  signalfd_siginfo info{};
  // The descriptor does not block, so with nothing pending the read fails and the answer is 0.
  if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

void exit_at_next_termination_signal() {
  struct sigaction action{};
  action.sa_handler = exit_at_once;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGTERM, &action, nullptr);
  (void)sigaction(SIGINT, &action, nullptr);
  // Unblocked only after the handlers are in place, since a signal already pending is delivered
  // right here.
  const sigset_t set = termination_set();
  (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void close_every_environment() {
  // A transaction's entry is not below its environment's, so closing the
  // environment would leave it behind, dead but never freed.
  const auto outermost_transaction = [](const handle_entry* entry) {
    return entry->kind == HANDLE_TXN && entry->parent == nullptr;
  };
  for (int32_t id : ids_of(HandleGroup::kTimed, outermost_transaction)) (void)txn_abort_by_id(id);
  const auto any = [](const handle_entry*) { return true; };
  for (int32_t id : ids_of(HandleGroup::kEnvironments, any)) (void)env_close_by_id(id, 0);
}

const char* termination_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

}  // namespace kestrune
