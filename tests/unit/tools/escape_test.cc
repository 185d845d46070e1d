// The text forms of record bytes: every byte string round-trips, and bad
// text is refused instead of guessed at.
#include "escape.h"

#include <gtest/gtest.h>

namespace kestrune::tools {
namespace {

// Sends all 256 byte values through the escaped and the hexadecimal form and back, then feeds each
// decoder text that it must refuse by returning false.
std::string all_bytes() {
  std::string s;
  for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

TEST(Escape, EveryByteRoundTripsOnOneLine) {
  std::string bytes = all_bytes();
  std::string text = escape_bytes(bytes);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos) << "the tab separates key from data";
  std::string back;
  ASSERT_TRUE(unescape_bytes(text, &back));
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(escape_bytes("plain text"), "plain text");
  // The explicit length of 5 keeps the zero byte, at which a plain C string would end: a,
  // backslash, b, zero, newline.
  EXPECT_EQ(escape_bytes(std::string("a\\b\0\n", 5)), "a\\\\b\\x00\\x0a");
}

TEST(Escape, RefusesMalformedText) {
  std::string out;
  for (const char* bad : {"\\", "abc\\", "\\q", "\\x", "\\x4", "\\xg0", "tab\there"}) {
    EXPECT_FALSE(unescape_bytes(bad, &out)) << bad;
  }
  ASSERT_TRUE(unescape_bytes("\\x4A\\x4a", &out)) << "either case of hex digits";
  EXPECT_EQ(out, "JJ");
}

TEST(Hex, RoundTripsAndRefusesMalformedText) {
  std::string bytes = all_bytes();
  std::string back;
  ASSERT_TRUE(from_hex(to_hex(bytes), &back));
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(to_hex("\x01\xff"), "01ff");
  // The first two have an odd number of digits. "0x01" has an even length and is refused for its
  // x.
  for (const char* bad : {"0", "abc", "zz", "0x01"}) EXPECT_FALSE(from_hex(bad, &back)) << bad;
  ASSERT_TRUE(from_hex("", &back));
  EXPECT_EQ(back, "");
}

}  // namespace
}  // namespace kestrune::tools
