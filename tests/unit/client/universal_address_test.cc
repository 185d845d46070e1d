/*
 * Checks how a port is read from the end of a dotted address, with one table of addresses that
 * carry a port and one of strings that must be refused.
 */
#include <gtest/gtest.h>

#include "port_mapper_lookup.h"

namespace kestrune {
namespace {

// The two numbers are the port's high and low byte: 3.232 gives 3 * 256 + 232 = 1000.
TEST(UniversalAddress, ThePortIsTheLastTwoNumbers) {
  struct Case {
    const char* address;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1.3.232", 1000}, {"10.201.0.2.0.111", 111},  {"::1.0.111", 111},
      {"::.4.1", 1025},          {"fe80::1.255.255", 65535}, {"2001:db8::7.192.1", 49153},
  };
  for (const Case& c : cases) {
    uint16_t port = 0;
    EXPECT_TRUE(port_of_universal_address(c.address, &port)) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(UniversalAddress, AnythingElseNamesNoPort) {
  for (const char* address : {"", "127.0.0.1", "1.2", ".3.232", "::1.256.1", "::1.1.1000", "::1.1.x", "::1..1",
                              "::1.1.", "::1.-1.2", "::1.0.0", "::1.+1.2", "localhost.1.2", "10.201.0.1.2"}) {
    uint16_t port = 7;
    EXPECT_FALSE(port_of_universal_address(address, &port)) << address;
    EXPECT_EQ(port, 7) << "left as it was: " << address;
  }
  uint16_t port = 7;
  EXPECT_FALSE(port_of_universal_address(nullptr, &port));
}

}  // namespace
}  // namespace kestrune
