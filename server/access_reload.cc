/*
 * Reads the access file again when SIGHUP arrives. The signal is blocked and taken from a
 * descriptor instead, which the transport watches and answers by calling reload.
 * open_hangup_signal comes first, and its descriptor goes to reload_access_on_hangup.
 */
#include "server/access_reload.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/settings.h"
#include "server/access_file.h"

namespace kestrune {
namespace {

int g_hangup_fd = -1;

const char* server_name() { return prog_name != nullptr ? prog_name : "kestrune_db_svc"; }

void reload(void*) {
  // Several signals before the turn are one re-reading.
  bool pending = false;
  signalfd_siginfo info{};
  while (read(g_hangup_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) pending = true;
  if (!pending || access_file.empty()) return;
  std::shared_ptr<AccessRules> rules;
  std::string error;
  if (read_access_file(access_file, &rules, &error) != 0) {
    std::fprintf(stderr, "%s: %s; the rights in force stay as they were\n", server_name(), error.c_str());
    std::fflush(stderr);
    return;
  }
  // Counted before the move, which leaves rules null.
  const size_t grants = rules->grants().size();
  access_rules_install(std::move(rules));
  if (__dbsrv_verbose) {
    std::printf("%s:  Access file %s read again: %zu grants\n", server_name(), access_file.c_str(), grants);
  }
}

}  // namespace

// Call it before other threads start: they inherit the blocked mask, while a thread with SIGHUP
// unblocked could take the signal and, by default, end the process.
int open_hangup_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigset_t previous;
  if (sigprocmask(SIG_BLOCK, &set, &previous) != 0) return -1;
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
  return fd;
}

int reload_access_on_hangup(RpcTransport& transport, int hangup_fd) {
  // Set before the watch begins, because reload reads it.
  g_hangup_fd = hangup_fd;
  return transport.watch_readable(hangup_fd, reload, nullptr);
}

}  // namespace kestrune
