// Assembles ONC RPC records from the byte stream of one TCP connection.
// A record is a sequence of fragments, each led by a four-byte header whose
// top bit marks the last fragment and whose other 31 bits give its length.
// Any number of fragments (empty ones too) make up one record.
#ifndef KESTRUNE_TRANSPORT_TRANSPORT_RECORD_READER_H
#define KESTRUNE_TRANSPORT_TRANSPORT_RECORD_READER_H

#include <cstddef>
#include <cstdint>

#include "transport/transport_buffer.h"
#include "transport/transport_record_budget.h"

namespace kestrune {

class RecordReader {
 public:
  enum class Status {
    kNeedMore,    // every byte given was taken; the record is not complete
    kComplete,    // a whole record is ready (record(), record_length())
    kTooLong,     // the record's fragments add up to more than the limit
    kNoMemory,    // its bytes could not be stored
    kOverBudget,  // storing them would take the budget past its limit
  };

  // `max_record` bounds the sum of one record's fragment lengths. With a
  // budget (which must outlive the reader), the record's buffer is charged
  // to it before it grows, and given back once the record is done or the
  // reader is destroyed.
  explicit RecordReader(size_t max_record, RecordBudget* budget = nullptr)
      : max_record_(max_record), budget_(budget) {}
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Takes bytes of the stream, up to the end of the current record, and
  // sets *taken to how many it took. Once it answered kComplete it takes
  // nothing until next(); after kTooLong, kNoMemory or kOverBudget the
  // stream is lost.
  // Memory grows only with bytes that actually arrive, never with what a
  // header announces.
  Status feed(const char* bytes, size_t n, size_t* taken);

  // For reading a long fragment straight into the record: while inside a
  // fragment's body, body_space gives room for up to `most` of its
  // remaining bytes (*room says how many; null when memory is short, the
  // budget refuses the room, which over_budget() then tells, or no body is
  // expected), and commit_body counts what was written there.
  char* body_space(size_t most, size_t* room);
  Status commit_body(size_t n);
  // Bytes still expected of the current fragment's body (0 between fragments).
  size_t body_remaining() const { return in_header_ ? 0 : fragment_left_; }
  // True once the budget refused room for this record.
  bool over_budget() const { return over_budget_; }

  bool complete() const { return complete_; }
  // True once any byte of a record that is not complete yet has arrived.
  bool started() const { return started_ && !complete_; }
  const char* record() const { return record_.begin(); }
  size_t record_length() const { return record_.length(); }
  // Memory held for records, in bytes, and what of it the budget counts.
  size_t capacity() const { return record_.capacity(); }
  size_t charged() const { return charged_; }

  // Drops the completed record and readies the reader for the next one;
  // frees the record's memory when it held more than `keep` bytes.
  void next(size_t keep);

 private:
  Status finish_fragment_if_done();
  // Charges the budget for what room for `extra` more bytes would cost;
  // false (and over_budget_ set) when it refuses.
  bool charge_for(size_t extra);
  // Gives back what the budget counts beyond the buffer's present size.
  void settle();

  size_t max_record_;
  RecordBudget* budget_;
  size_t charged_ = 0;
  bool over_budget_ = false;
  TransportBuffer record_;
  unsigned char header_[4] = {};
  size_t header_have_ = 0;
  bool in_header_ = true;
  bool last_fragment_ = false;
  size_t fragment_left_ = 0;
  size_t fragments_ = 0;
  bool complete_ = false;
  bool started_ = false;
};

}  // namespace kestrune

#endif
