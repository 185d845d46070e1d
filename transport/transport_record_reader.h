// Assembles ONC RPC records from the byte stream of one TCP connection:
// record_marking.h follows the fragment headers, this keeps the bodies
// within the connection's memory budget.
#ifndef KESTRUNE_TRANSPORT_TRANSPORT_RECORD_READER_H
#define KESTRUNE_TRANSPORT_TRANSPORT_RECORD_READER_H

#include <cstddef>
#include <cstdint>

#include "record_marking.h"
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
      : marks_(max_record), budget_(budget) {}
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
  size_t body_remaining() const { return marks_.body_remaining(); }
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
  // The reader's status after a step of the headers' reader.
  Status status_of(RecordMarkReader::Step step);
  // Charges the budget for what room for `extra` more bytes would cost;
  // false (and over_budget_ set) when it refuses.
  bool charge_for(size_t extra);
  // Gives back what the budget counts beyond the buffer's present size.
  void settle();

  RecordMarkReader marks_;
  RecordBudget* budget_;
  size_t charged_ = 0;
  bool over_budget_ = false;
  TransportBuffer record_;
  bool complete_ = false;
  bool started_ = false;
};

}  // namespace kestrune

#endif
