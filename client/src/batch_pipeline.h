// A chunk of a batch on its way to the server: the requests, their replies
// and the calls that carry them, sent back to back by
// Connection::call_many.
#ifndef KESTRUNE_CLIENT_BATCH_PIPELINE_H
#define KESTRUNE_CLIENT_BATCH_PIPELINE_H

#include <cstddef>
#include <memory>
#include <new>

#include "kestrune/rpc_calls.h"

namespace kestrune::remote {

// Records a batch sends per round: enough to hide the wait for replies,
// few enough to keep its requests and replies small in memory.
constexpr size_t kBatchChunk = 4096;

template <typename Msg>
class Pipeline {
 public:
  using ReplyRecord = typename rpc::Procedure<Msg>::Reply;

  // Room for up to capacity calls; false when memory ran out.
  bool reserve(size_t capacity) {
    msgs_.reset(new (std::nothrow) Msg[capacity]);
    replies_.reset(new (std::nothrow) rpc::Reply<ReplyRecord>[capacity]);
    calls_.reset(new (std::nothrow) rpc::PendingCall[capacity]);
    records_.reset(new (std::nothrow) size_t[capacity]);
    return msgs_ && replies_ && calls_ && records_;
  }
  // Starts over, releasing the replies of the last round.
  void clear() {
    for (size_t k = 0; k < count_; ++k) replies_[k].reset();
    count_ = 0;
  }
  // The next request to fill; add() then counts it, for the batch's record.
  Msg* next() { return &msgs_[count_]; }
  void add(size_t record) { records_[count_++] = record; }

  // Sends every request added and waits for every reply.
  void run(rpc::Connection& conn) {
    using P = rpc::Procedure<Msg>;
    for (size_t k = 0; k < count_; ++k) {
      rpc::PendingCall& call = calls_[k];
      call = rpc::PendingCall{};
      call.proc = P::kNumber;
      call.msg_codec = P::msg_codec();
      call.msg = &msgs_[k];
      call.reply_codec = P::reply_codec();
      call.reply = replies_[k].prepare(&conn);
    }
    conn.call_many(calls_.get(), count_);
    for (size_t k = 0; k < count_; ++k) {
      if (calls_[k].status != 0) replies_[k].abandon();
    }
  }

  size_t size() const { return count_; }
  size_t record(size_t k) const { return records_[k]; }
  // The k-th call's answer as a single call's: the reply's status when it
  // arrived, else the call's code.
  int status(size_t k) { return calls_[k].status != 0 ? calls_[k].status : replies_[k]->status; }
  rpc::Reply<ReplyRecord>& reply(size_t k) { return replies_[k]; }

 private:
  std::unique_ptr<Msg[]> msgs_;
  std::unique_ptr<rpc::Reply<ReplyRecord>[]> replies_;
  std::unique_ptr<rpc::PendingCall[]> calls_;
  std::unique_ptr<size_t[]> records_;
  size_t count_ = 0;
};

}  // namespace kestrune::remote

#endif
