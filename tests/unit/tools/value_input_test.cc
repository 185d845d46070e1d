// Values read whole from a file or standard input: every byte as it is, and
// a value larger than one put can carry refused before anything is sent.
#include "value_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "server_process.h"

namespace kestrune::tools {
namespace {

TEST(ValueInput, ReadsEveryByteOfAFileOrAStream) {
  test::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7);
  std::string path = dir.sub("value.bin");
  std::ofstream(path, std::ios::binary) << bytes;

  std::string got, error;
  ASSERT_TRUE(read_value(path, nullptr, kMaxValueBytes, &got, &error)) << error;
  EXPECT_EQ(got, bytes) << "from the file";

  std::FILE* stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(read_value("-", stream, kMaxValueBytes, &got, &error)) << error;
  std::fclose(stream);
  EXPECT_EQ(got, bytes) << "from the stream";

  std::ofstream(dir.sub("empty"), std::ios::binary);
  ASSERT_TRUE(read_value(dir.sub("empty"), nullptr, kMaxValueBytes, &got, &error)) << error;
  EXPECT_EQ(got, "");
}

TEST(ValueInput, RefusesWhatIsMissingOrTooLarge) {
  test::TempDir dir;
  std::string path = dir.sub("ten");
  std::ofstream(path, std::ios::binary) << "0123456789";
  std::string got, error;
  EXPECT_TRUE(read_value(path, nullptr, 10, &got, &error)) << "exactly the limit: " << error;
  EXPECT_FALSE(read_value(path, nullptr, 9, &got, &error));
  EXPECT_NE(error.find("more than 9 bytes"), std::string::npos) << error;

  // A stream is measured as it is read, since it has no size beforehand.
  std::FILE* pipe = popen(("cat " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  EXPECT_FALSE(read_value("-", pipe, 9, &got, &error));
  pclose(pipe);
  EXPECT_NE(error.find("standard input holds more than 9 bytes"), std::string::npos) << error;

  EXPECT_FALSE(read_value(dir.sub("no\x1b[1mfile"), nullptr, 10, &got, &error));
  EXPECT_NE(error.find("no\\x1b[1mfile': No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestrune::tools
