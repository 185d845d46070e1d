// Record assembly without sockets: fragment headers split anywhere, empty
// fragments, the length limit checked before bytes are stored, and the
// bytes after a record left for the next one.
#include <gtest/gtest.h>

#include <string>

#include "raw_rpc.h"
#include "transport/transport_record_reader.h"

namespace kestrune::test {
namespace {

using Status = RecordReader::Status;

TEST(RecordReader, AssemblesFragmentsFedInPiecesAndStopsAtTheRecordsEnd) {
  const std::string message(1000, 'm');
  const std::string next_record = as_record("next");
  // Pieces of 1 and 3 bytes split the four-byte headers. In one-byte fragments the message takes
  // 1000 * 5 = 5000 bytes, so a piece of 5000 ends exactly with the record; in the other
  // fragmentings that piece also offers bytes of the next one.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{999}, size_t{5000}}) {
    for (size_t fragment : {size_t{1}, size_t{7}, size_t{1000}}) {
      // The limit equals the message's length, so headers must not count towards it: the same 1000
      // bytes may come as a stream of 5000.
      RecordReader reader(1000);
      const std::string stream = as_record(message, fragment) + next_record;
      size_t at = 0;
      Status status = Status::kNeedMore;
      while (status == Status::kNeedMore && at < stream.size()) {
        size_t taken = 0;
        status = reader.feed(stream.data() + at, std::min(piece, stream.size() - at), &taken);
        // feed may take less than it was offered, so the position advances by `taken` and not by
        // the piece.
        at += taken;
        if (status == Status::kNeedMore) {
          // With pieces of one byte this holds from the first byte of the first header, before any
          // body has arrived.
          EXPECT_TRUE(reader.started());
        }
      }
      const std::string label = "piece " + std::to_string(piece) + " fragment " + std::to_string(fragment);
      ASSERT_EQ(status, Status::kComplete) << label;
      EXPECT_EQ(std::string(reader.record(), reader.record_length()), message) << label;
      EXPECT_EQ(stream.substr(at), next_record) << label << ": nothing of the next record taken";
      reader.next(0);
      EXPECT_FALSE(reader.started());
      EXPECT_EQ(reader.record_length(), 0u);
    }
  }
}

TEST(RecordReader, EmptyRecordAndEmptyFragments) {
  RecordReader reader(16);
  // An empty fragment, one of two bytes and an empty last one. The final header brings no body, so
  // the record has to complete on the header itself.
  const std::string stream = xdr_word(0) + xdr_word(2) + "ab" + xdr_word(0x80000000u);
  size_t taken = 0;
  ASSERT_EQ(reader.feed(stream.data(), stream.size(), &taken), Status::kComplete);
  EXPECT_EQ(taken, stream.size());
  EXPECT_EQ(std::string(reader.record(), reader.record_length()), "ab");
}

TEST(RecordReader, RefusesARecordOverTheLimitAtItsHeader) {
  // The limit is 64. In the second and third cases only a header is sent, so the refusal cannot
  // depend on body bytes. In the last, 60 and 5 each fit but add up to 65.
  struct Case {
    const char* label;
    std::string stream;
    Status expected;
  } cases[] = {
      {"exactly the limit", as_record(std::string(64, 'x')), Status::kComplete},
      {"one fragment one byte over", xdr_word(0x80000000u | 65), Status::kTooLong},
      {"largest fragment length", xdr_word(0xffffffffu), Status::kTooLong},
      {"second fragment crosses it", xdr_word(60) + std::string(60, 'x') + xdr_word(0x80000000u | 5),
       Status::kTooLong},
  };
  for (const Case& c : cases) {
    RecordReader reader(64);
    size_t taken = 0;
    EXPECT_EQ(reader.feed(c.stream.data(), c.stream.size(), &taken), c.expected) << c.label;
    EXPECT_LE(reader.record_length(), 64u) << c.label;
  }
}

TEST(RecordReader, LongBodiesGoStraightIntoTheRecord) {
  RecordReader reader(1 << 20);
  // Only the header goes through feed; the body is written directly into the reader's memory by
  // pairs of body_space and commit_body.
  const std::string header = xdr_word(0x80000000u | 100000);
  size_t taken = 0;
  ASSERT_EQ(reader.feed(header.data(), header.size(), &taken), Status::kNeedMore);
  size_t filled = 0;
  Status status = Status::kNeedMore;
  while (status == Status::kNeedMore) {
    size_t room = 0;
    char* at = reader.body_space(30000, &room);
    ASSERT_NE(at, nullptr);
    ASSERT_LE(room, 30000u);
    // The value depends on the position in the whole record, not in the chunk, so the last byte
    // must be 99999 % 251 = 101 however the room was divided.
    for (size_t i = 0; i < room; ++i) at[i] = static_cast<char>((filled + i) % 251);
    filled += room;
    // At most 30000 bytes are granted a round, so 100000 take at least four, and the status stays
    // kNeedMore until the last is committed.
    status = reader.commit_body(room);
  }
  EXPECT_EQ(status, Status::kComplete);
  ASSERT_EQ(reader.record_length(), 100000u);
  EXPECT_EQ(reader.record()[99999], static_cast<char>(99999 % 251));
  size_t room = 0;
  EXPECT_EQ(reader.body_space(10, &room), nullptr) << "no body is expected once the record is complete";
}

// Two readers share a budget: small records cost nothing, a record buffer
// that would take the total past the limit is refused before it grows (in
// both ways bytes arrive), and what a reader held comes back when its
// record is done or the reader goes.
TEST(RecordReader, RecordsShareOneBudgetAndGiveItBack) {
  // 4096 bytes for all readers together, with buffers of up to 256 bytes not charged.
  RecordBudget budget(4096, 256);
  size_t taken = 0;
  {
    RecordReader small(1 << 20, &budget);
    const std::string tiny = as_record(std::string(200, 's'));
    ASSERT_EQ(small.feed(tiny.data(), tiny.size(), &taken), Status::kComplete);
    EXPECT_EQ(budget.used(), 0u) << "a buffer of at most 256 bytes is free";
  }
  RecordReader first(1 << 20, &budget);
  // The header announces 3000 bytes but only 2000 follow. The charge of 2048 therefore reflects
  // the buffer grown for what arrived, neither the announced length nor the exact bytes stored.
  const std::string big = xdr_word(0x80000000u | 3000) + std::string(2000, 'a');
  ASSERT_EQ(first.feed(big.data(), big.size(), &taken), Status::kNeedMore);
  EXPECT_EQ(budget.used(), 2048u) << "charged for the buffer it grew";
  EXPECT_EQ(budget.used(), first.charged());
  {
    RecordReader second(1 << 20, &budget);
    // This brings the total to 2048 + 2048 = 4096: reaching the limit exactly is allowed.
    ASSERT_EQ(second.feed(big.data(), big.size(), &taken), Status::kNeedMore);
    EXPECT_EQ(budget.used(), 4096u);
    const std::string more(1000, 'b');
    // The record would now hold 3000 bytes, more than its 2048-byte buffer, and the budget has
    // nothing left for growth.
    EXPECT_EQ(second.feed(more.data(), more.size(), &taken), Status::kOverBudget);
    EXPECT_EQ(budget.used(), 4096u) << "refused room is not counted";
    EXPECT_EQ(second.record_length(), 2000u) << "nor stored";
  }
  EXPECT_EQ(budget.used(), 2048u) << "a destroyed reader gives its share back";

  RecordReader third(1 << 20, &budget);
  const std::string header = xdr_word(0x80000000u | 100000);
  // Announcing 100000 bytes is accepted although the whole budget is 4096, since a header alone
  // asks for no room.
  ASSERT_EQ(third.feed(header.data(), header.size(), &taken), Status::kNeedMore);
  size_t room = 0;
  // Only 2048 bytes are left, too few for 3000. A null here looks the same as when no body is
  // expected, so over_budget is what tells the two apart.
  EXPECT_EQ(third.body_space(3000, &room), nullptr);
  EXPECT_TRUE(third.over_budget());
  EXPECT_EQ(room, 0u);

  const std::string rest(1000, 'c');
  // The first reader can grow past 2048 only because the second's share came back and the third's
  // refused request took nothing.
  ASSERT_EQ(first.feed(rest.data(), rest.size(), &taken), Status::kComplete);
  first.next(256);
  EXPECT_EQ(budget.used(), 0u) << "a finished record gives its share back";
  // The same request that was refused above now succeeds, so a refusal leaves the reader able to
  // try again.
  EXPECT_NE(third.body_space(3000, &room), nullptr) << "and others may take it";
}

}  // namespace
}  // namespace kestrune::test
