/*
 * Checks that a home path is cut down to its last non-empty component, ignoring trailing and
 * doubled slashes, and that a path without one, or a null pointer, gives an empty name.
 */
#include "home_name.h"

#include <gtest/gtest.h>

namespace kestrune::remote {
namespace {

TEST(HomeName, TheLastNonEmptyComponentIsSent) {
  struct Case {
    const char* home;
    const char* name;
  } cases[] = {
      {"default", "default"}, {"/srv/homes/default", "default"}, {"/srv/homes/default/", "default"},
      {"/srv//a//", "a"},     {"rel/dir", "dir"},                {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(home_name(c.home), c.name) << c.home;
  EXPECT_EQ(home_name(nullptr), "");
}

}  // namespace
}  // namespace kestrune::remote
