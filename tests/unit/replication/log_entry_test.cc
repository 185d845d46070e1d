// The log entry codec: what it encodes decodes to the same entry, and bytes
// that are not an entry (cut, damaged, lying about their counts) are
// refused with a status, never read past their end.
#include "replication/log_entry/log_entry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "crc32c.h"

namespace kestrune::replication {
namespace {

LogOp put(std::string key, std::string value) { return {true, std::move(key), std::move(value)}; }
LogOp del(std::string key, std::string value = "") { return {false, std::move(key), std::move(value)}; }
LogOp prefix(std::string key) { return {false, std::move(key), "", true}; }

LogEntry commits(uint32_t home, std::vector<LogCommit> list) { return {LogEntryKind::kCommits, home, std::move(list)}; }

void append_u32(std::string* out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(v >> shift));
}

// body with its checksum appended: bytes that pass the checksum, so that
// what follows it in decoding is what the case tests.
std::string sealed(std::string body) {
  append_u32(&body, crc32c(0, body.data(), body.size()));
  return body;
}

std::string header(uint32_t kind, uint32_t home, uint32_t count) {
  std::string out = "KRE1";
  append_u32(&out, kind);
  append_u32(&out, home);
  append_u32(&out, count);
  return out;
}

// A commit's fixed fields.
std::string commit_head(uint32_t main_ops, uint32_t dup_ops, uint32_t flags = 0) {
  std::string out;
  append_u32(&out, 7);  // term, low half
  append_u32(&out, 0);
  append_u32(&out, 42);  // txn id
  append_u32(&out, flags);
  append_u32(&out, main_ops);
  append_u32(&out, dup_ops);
  return out;
}

TEST(LogEntryTest, Crc32cIsCastagnoli) {
  EXPECT_EQ(crc32c(0, "123456789", 9), 0xe3069283u);
  EXPECT_EQ(crc32c(0, "", 0), 0u);
  // Continued in pieces of any size, the same as at once.
  const std::string text(1000, 'q');
  EXPECT_EQ(crc32c(crc32c(0, text.data(), 333), text.data() + 333, 667), crc32c(0, text.data(), 1000));
}

TEST(LogEntryTest, RoundTrips) {
  const std::string zeros("k\0e\0y", 5);
  const std::string large(1 << 20, '\xff');
  const struct Case {
    const char* what;
    LogEntry entry;
  } cases[] = {
      {"no commits", commits(3, {})},
      {"no-op", {LogEntryKind::kNoop, 9, {}}},
      {"a commit without ops", commits(1, {{5, 17, kCommitDurable, {}, {}}})},
      {"plain puts and deletions",
       commits(2, {{1, 1, 0, {put("a", "1"), del("b"), put("", "")}, {}}, {~0ull, ~0u, kCommitDurable, {del("c")}, {}}})},
      {"duplicate pairs added and removed", commits(0, {{2, 8, 0, {}, {put("d", "x"), del("d", "y"), del("e", "")}}})},
      {"binary keys and values with zeros", commits(4, {{3, 9, 0, {put(zeros, zeros)}, {put(zeros, zeros)}}})},
      {"a large value", commits(5, {{4, 10, kCommitDurable, {put("big", large)}, {del("big", large)}}})},
      {"prefix deletions", commits(6, {{5, 11, kCommitDurable, {prefix("t7"), put("a", "1")}, {prefix("t")}}})},
  };
  for (const Case& c : cases) {
    std::string bytes;
    ASSERT_EQ(encode_log_entry(c.entry, &bytes), 0) << c.what;
    EXPECT_EQ(bytes.substr(0, 4), "KRE1") << c.what;
    LogEntry back;
    back.home = 12345;
    back.commits.resize(3);  // decoding replaces whatever was there
    ASSERT_EQ(decode_log_entry(bytes, &back), 0) << c.what;
    EXPECT_EQ(back, c.entry) << c.what;
  }
}

TEST(LogEntryTest, EncodesTheDocumentedLayout) {
  std::string bytes;
  ASSERT_EQ(encode_log_entry(commits(6, {{7, 42, 0, {put("k", "v"), del("x")}, {del("d", "w")}}}), &bytes), 0);
  std::string expected = header(1, 6, 1) + commit_head(2, 1);
  expected += std::string("\x01\x01\0\0\0k\x01\0\0\0v", 11);  // present plain op: key, value
  expected += std::string("\0\x01\0\0\0x", 6);                // absent plain op: key only
  expected += std::string("\0\x01\0\0\0d\x01\0\0\0w", 11);    // a duplicate op always has its value
  EXPECT_EQ(bytes, sealed(expected));
  ASSERT_EQ(encode_log_entry(commits(6, {{7, 42, 0, {prefix("t")}, {prefix("u")}}}), &bytes), 0);
  expected = header(1, 6, 1) + commit_head(1, 1);
  expected += std::string("\x02\x01\0\0\0t", 6);  // a prefix deletion: key only, in either space
  expected += std::string("\x02\x01\0\0\0u", 6);
  EXPECT_EQ(bytes, sealed(expected));
}

TEST(LogEntryTest, RefusesWhatHasNoEncoding) {
  const LogEntry cases[] = {
      {LogEntryKind::kCatalog, 1, {}},
      {static_cast<LogEntryKind>(9), 1, {}},
      {LogEntryKind::kNoop, 1, {{1, 1, 0, {}, {}}}},
      commits(1, {{1, 1, 2, {}, {}}}),            // unknown flag
      commits(1, {{1, 1, 0, {del("k", "v")}, {}}}),  // a deletion with a value
      commits(1, {{1, 1, 0, {LogOp{false, "p", "v", true}}, {}}}),  // a prefix deletion with a value
      commits(1, {{1, 1, 0, {}, {LogOp{true, "p", "", true}}}}),    // a present prefix
  };
  for (const LogEntry& entry : cases) {
    std::string bytes;
    EXPECT_EQ(encode_log_entry(entry, &bytes), EINVAL);
  }
}

TEST(LogEntryTest, RefusesMalformedBytes) {
  std::string good;
  ASSERT_EQ(encode_log_entry(commits(1, {{7, 42, 0, {put("key", "value")}, {put("d", "v")}}}), &good), 0);
  std::string bad_magic = good;
  bad_magic[3] = '2';
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  const std::string op = std::string("\x01\x03\0\0\0key\x05\0\0\0value", 17);

  const struct Case {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"empty", "", kLogEntryTruncated},
      {"shorter than a header and checksum", good.substr(0, 19), kLogEntryTruncated},
      {"bad magic", bad_magic, kLogEntryBadMagic},
      {"not an entry at all", std::string(64, 'x'), kLogEntryBadMagic},
      {"a bit flipped", flipped, kLogEntryBadChecksum},
      {"cut before its end", good.substr(0, good.size() - 1), kLogEntryBadChecksum},
      {"a byte added", good + "!", kLogEntryBadChecksum},
      // The cases below carry a good checksum: decoding must still find the fault.
      {"cut short and sealed again", sealed(good.substr(0, good.size() - 6)), kLogEntryTruncated},
      {"more commits than bytes", sealed(header(1, 1, 2) + commit_head(0, 0)), kLogEntryTruncated},
      {"a huge commit count", sealed(header(1, 1, 0xffffffffu)), kLogEntryTruncated},
      {"a huge op count", sealed(header(1, 1, 1) + commit_head(0xffffffffu, 0)), kLogEntryTruncated},
      {"a huge dup op count", sealed(header(1, 1, 1) + commit_head(0, 0x40000000u)), kLogEntryTruncated},
      {"a key length past the end", sealed(header(1, 1, 1) + commit_head(1, 0) + std::string("\x01\xff\xff\xff\xff" "abc", 8)),
       kLogEntryTruncated},
      {"a value length past the end",
       sealed(header(1, 1, 1) + commit_head(1, 0) + std::string("\x01\x01\0\0\0k\x10\0\0\0v", 11)), kLogEntryTruncated},
      {"a dup op without its value", sealed(header(1, 1, 1) + commit_head(0, 1) + std::string("\0\x01\0\0\0k", 6)),
       kLogEntryTruncated},
      {"a present byte of 3", sealed(header(1, 1, 1) + commit_head(1, 0) + "\x03" + op.substr(1)), kLogEntryMalformed},
      {"an unknown flag", sealed(header(1, 1, 1) + commit_head(1, 0, 4) + op), kLogEntryMalformed},
      {"a catalog change", sealed(header(2, 1, 0)), kLogEntryMalformed},
      {"an unknown kind", sealed(header(0, 1, 0)), kLogEntryMalformed},
      {"a no-op with a count", sealed(header(3, 1, 1) + commit_head(0, 0)), kLogEntryMalformed},
      {"bytes after the last commit", sealed(header(1, 1, 1) + commit_head(1, 0) + op + "x"), kLogEntryMalformed},
  };
  for (const Case& c : cases) {
    // A copy of exactly the case's size, so that AddressSanitizer sees any
    // read past its end.
    std::vector<char> exact(c.bytes.begin(), c.bytes.end());
    LogEntry entry;
    const int rc = decode_log_entry(std::string_view(exact.data(), exact.size()), &entry);
    EXPECT_EQ(rc, c.status) << c.what << ": " << log_entry_status_text(rc);
  }
  LogEntry entry;
  EXPECT_EQ(decode_log_entry(sealed(header(1, 1, 1) + commit_head(1, 0) + op), &entry), 0) << "the cases' own base";
}

}  // namespace
}  // namespace kestrune::replication
