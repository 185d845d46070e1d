#include "conflict_retry.h"

#include <kestrune/store.h>

#include <ctime>
#include <random>

#include "interrupt.h"

namespace kestrune::tools {

int retry_on_conflict(const std::function<int()>& attempt) {
  std::minstd_rand jitter(std::random_device{}());
  long delay_ms = 20;
  int rc = 0;
  for (int n = 1;; ++n) {
    rc = attempt();
    if (rc != KDB_LOCK_DEADLOCK || n == kConflictAttempts || interrupted() != 0) return rc;
    // Half to one and a half times the delay.
    long wait_ms = delay_ms / 2 + static_cast<long>(jitter() % static_cast<unsigned long>(delay_ms + 1));
    timespec ts{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early; the check above then stops
    if (interrupted() != 0) return rc;
    delay_ms = delay_ms * 2 > 2000 ? 2000 : delay_ms * 2;
  }
}

}  // namespace kestrune::tools
