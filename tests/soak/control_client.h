// The soak's control connection: a client that, all through the soak,
// writes known records and reads them back three ways (a get, a cursor
// placed by key, and the transaction that wrote them), and times each round.
#ifndef KESTRUNE_TESTS_SOAK_CONTROL_CLIENT_H
#define KESTRUNE_TESTS_SOAK_CONTROL_CLIENT_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::test {

struct ControlReport {
  uint64_t rounds = 0;
  uint64_t worst_round_us = 0;  // the longest round: the worst stall other connections caused
  std::vector<std::string> wrong_answers;
};

// Runs rounds on the server's home `home` until stop is set.
void run_control(const std::string& home, const std::atomic<bool>& stop, ControlReport* report, std::mutex* lock);

}  // namespace kestrune::test

#endif
