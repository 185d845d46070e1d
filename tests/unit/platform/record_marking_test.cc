// Record marking: headers as the wire lays them out, records built in
// fragments of any size and found again in a buffer, the limit checked at
// the header, and a record cut anywhere seen as incomplete.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "record_marking.h"

namespace kestrune {
namespace {

std::string header(uint32_t word) {
  return {static_cast<char>(word >> 24), static_cast<char>(word >> 16), static_cast<char>(word >> 8),
          static_cast<char>(word)};
}

TEST(RecordMarking, HeadersAreBigEndianWithTheLastFragmentInTheTopBit) {
  const struct {
    uint32_t length;
    bool last;
    uint32_t word;
  } cases[] = {
      {0, false, 0x00000000u},          {0, true, 0x80000000u},
      {0x01020304u, true, 0x81020304u}, {kMaxFragmentLength, false, 0x7fffffffu},
      {kMaxFragmentLength, true, 0xffffffffu},
  };
  for (const auto& c : cases) {
    char out[kRecordMarkBytes];
    encode_record_mark(c.length, c.last, out);
    EXPECT_EQ(std::string(out, sizeof out), header(c.word)) << c.length;
    const FragmentHeader back = decode_record_mark(out);
    EXPECT_EQ(back.length, c.length);
    EXPECT_EQ(back.last, c.last);
  }
}

TEST(RecordMarking, RecordsOfAnyFragmentSizeAreFoundAndGatheredWhole) {
  const struct {
    std::string message;
    size_t fragment;
    size_t fragments;
  } cases[] = {
      {"", 1, 1}, {"abc", 0, 3}, {"abc", 1, 3}, {"abcdefg", 3, 3}, {"abcdef", 3, 2}, {"abc", 100, 1},
  };
  for (const auto& c : cases) {
    std::string stream;
    append_record(&stream, c.message, c.fragment);
    const size_t record_end = stream.size();
    stream += "next";
    const std::string label = "'" + c.message + "' in fragments of " + std::to_string(c.fragment);
    RecordExtent extent;
    ASSERT_EQ(scan_record(stream.data(), stream.size(), c.message.size(), &extent), RecordScan::kComplete) << label;
    EXPECT_EQ(extent.end, record_end) << label;
    EXPECT_EQ(extent.length, c.message.size()) << label;
    EXPECT_EQ(extent.fragments, c.fragments) << label;
    std::string body(extent.length, '\0');
    gather_record(stream.data(), extent, body.data());
    EXPECT_EQ(body, c.message) << label;
    for (size_t cut = 0; cut < record_end; ++cut) {
      EXPECT_EQ(scan_record(stream.data(), cut, SIZE_MAX, &extent), RecordScan::kIncomplete) << label << " cut at " << cut;
    }
  }
}

TEST(RecordMarking, EmptyFragmentsCountButCarryNothing) {
  const std::string stream = header(0) + header(2) + "ab" + header(0) + header(0x80000000u);
  RecordExtent extent;
  ASSERT_EQ(scan_record(stream.data(), stream.size(), 2, &extent), RecordScan::kComplete);
  EXPECT_EQ(extent.end, stream.size());
  EXPECT_EQ(extent.length, 2u);
  EXPECT_EQ(extent.fragments, 4u);
  char body[2];
  gather_record(stream.data(), extent, body);
  EXPECT_EQ(std::string(body, 2), "ab");
}

TEST(RecordMarking, ALimitRefusesTheRecordAtTheHeaderThatTakesItPast) {
  const struct {
    const char* what;
    std::string stream;
    size_t limit;
    RecordScan expected;
  } cases[] = {
      {"exactly the limit", header(0x80000000u | 8), 8, RecordScan::kIncomplete},
      {"one over, body not sent", header(0x80000000u | 9), 8, RecordScan::kTooLong},
      {"largest length", header(0xffffffffu), SIZE_MAX - 1, RecordScan::kIncomplete},
      {"second fragment crosses it", header(6) + "abcdef" + header(0x80000000u | 3), 8, RecordScan::kTooLong},
      {"second fragment reaches it", header(6) + "abcdef" + header(0x80000000u | 2) + "gh", 8,
       RecordScan::kComplete},
  };
  for (const auto& c : cases) {
    RecordExtent extent;
    EXPECT_EQ(scan_record(c.stream.data(), c.stream.size(), c.limit, &extent), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kestrune
