// How results land in the caller's Datum: the record-flag rules.
#include "datum_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrune::remote {
namespace {

TEST(StoreResult, NoFlagsPointsIntoTheHandlesBuffer) {
  std::vector<char> own;
  Datum d{};
  ASSERT_EQ(store_result(&d, "hello", 5, &own), 0);
  EXPECT_EQ(d.size, 5u);
  EXPECT_EQ(d.data, own.data());
  EXPECT_EQ(std::string(static_cast<char*>(d.data), d.size), "hello");
}

TEST(StoreResult, MallocGivesTheCallerABlockOfItsOwn) {
  std::vector<char> own;
  char input[] = "in";
  for (u_int len : {0u, 3u}) {
    Datum d{};
    d.data = input;
    d.flags = KDB_DBT_MALLOC;
    ASSERT_EQ(store_result(&d, "abc", len, &own), 0) << len;
    EXPECT_NE(d.data, static_cast<void*>(input)) << "an empty result must still be a fresh block, len " << len;
    EXPECT_EQ(d.size, len);
    EXPECT_EQ(std::memcmp(d.data, "abc", len), 0);
    EXPECT_TRUE(own.empty()) << "the handle keeps nothing";
    std::free(d.data);
  }
}

TEST(StoreResult, UsermemCopiesOrReportsTheLengthNeeded) {
  std::vector<char> own;
  char buf[4] = {'x', 'x', 'x', 'x'};
  struct Case {
    const char* label;
    u_int ulen;
    u_int len;
    int rc;
  } cases[] = {
      {"fits exactly", 4, 4, 0},
      {"fits with room", 4, 2, 0},
      {"empty result", 4, 0, 0},
      {"too small", 3, 4, ENOMEM},
      {"no room at all", 0, 1, ENOMEM},
  };
  for (const Case& c : cases) {
    Datum d{};
    d.data = buf;
    d.ulen = c.ulen;
    d.flags = KDB_DBT_USERMEM;
    EXPECT_EQ(store_result(&d, "wxyz", c.len, &own), c.rc) << c.label;
    EXPECT_EQ(d.data, static_cast<void*>(buf)) << c.label << ": the caller's buffer stays";
    EXPECT_EQ(d.size, c.len) << c.label << ": size is the length, also the length needed";
    if (c.rc == 0) {
      EXPECT_EQ(std::memcmp(buf, "wxyz", c.len), 0) << c.label;
    }
  }
}

TEST(InputBytes, UsermemNeverSendsMoreThanTheBufferHolds) {
  char buf[8] = "abcdefg";
  Datum d{};
  d.data = buf;
  d.size = 100;  // what a too-small buffer's ENOMEM left behind
  d.ulen = 8;
  d.flags = KDB_DBT_USERMEM;
  EXPECT_EQ(input_bytes(&d).len, 8u);
  d.flags = 0;
  d.size = 3;
  EXPECT_EQ(input_bytes(&d).len, 3u);
  d.data = nullptr;
  EXPECT_EQ(input_bytes(&d).len, 0u) << "no bytes behind a null pointer";
  EXPECT_EQ(input_bytes(nullptr).len, 0u);
}

TEST(SameBytes, ComparesLengthAndContent) {
  char k[] = "key";
  WireBytes sent{k, 3};
  EXPECT_TRUE(same_bytes(sent, "key", 3));
  EXPECT_FALSE(same_bytes(sent, "kez", 3));
  EXPECT_FALSE(same_bytes(sent, "keys", 4));
  EXPECT_TRUE(same_bytes(WireBytes{}, nullptr, 0));
}

}  // namespace
}  // namespace kestrune::remote
