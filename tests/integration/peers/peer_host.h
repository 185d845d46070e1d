// Test support for peers that are not loopback: addresses added to this test
// host's own loopback device, so that a client bound to one reaches the
// server as a host of its own would, without any traffic leaving the test
// host's namespace.
#ifndef KESTRUNE_TESTS_PEERS_PEER_HOST_H
#define KESTRUNE_TESTS_PEERS_PEER_HOST_H

#include <cstdlib>
#include <string>

namespace kestrune::test {

// Adds the IPv4 address (from the documentation range, 192.0.2.0/24) to
// the test host's loopback device; true once it is there. Refuses outside
// a test host of its own (tests/isolated/run), where the network is not
// the test's to change.
inline bool add_host_address(const std::string& address) {
  const char* isolated = std::getenv("KESTRUNE_ISOLATED");
  if (isolated == nullptr || std::string(isolated) != "1") return false;
  if (address.rfind("192.0.2.", 0) != 0) return false;
  const std::string command = "ip addr replace " + address + "/32 dev lo";
  return std::system(command.c_str()) == 0;
}

}  // namespace kestrune::test

#endif
