// Batches over the network: single calls of db_put, db_get and dbc_get
// sent back to back, their replies placed as the single calls place them.
#include <errno.h>

#include "batch_pipeline.h"
#include "batch_rules.h"
#include "datum_io.h"
#include "record_get.h"
#include "remote_handles.h"

namespace kestrune::remote {
namespace {

// Places a get's filled items from its reply, data first, then key, as
// exchange_get does; the results become the caller's (the batch allows
// only KDB_DBT_MALLOC and KDB_DBT_USERMEM items, which need no handle
// memory). Answers 0 or ENOMEM, with nothing left placed on ENOMEM.
template <typename Reply>
int place_results(Reply& reply, Datum* key, Datum* data, const GetShape& shape) {
  PlacedResult placed_key(key), placed_data(data);
  int rc = 0;
  if (shape.data_out) rc = placed_data.place(ReplyField{&reply->data.data_val, &reply->data.data_len});
  if (rc == 0 && shape.key_out) rc = placed_key.place(ReplyField{&reply->key.key_val, &reply->key.key_len});
  if (rc != 0) return rc;
  HandleBytes unused;
  placed_data.keep(&unused);
  placed_key.keep(&unused);
  return 0;
}

// Steps a cursor may take back to back: each goes on from where the last
// left it, and none reads the caller's key.
bool pipelined_step(uint32_t op) {
  switch (op) {
    case KDB_NEXT:
    case KDB_PREV:
    case KDB_NEXT_DUP:
    case KDB_PREV_DUP:
    case KDB_NEXT_NODUP:
    case KDB_PREV_NODUP:
      return true;
    default:
      return false;
  }
}

}  // namespace

void RemoteDatabase::put_many(Transaction* txn, BatchRecord* records, size_t n, uint32_t flags) {
  Pipeline<__db_put_msg> pipe;
  bool piped = pipe.reserve(n < kBatchChunk ? n : kBatchChunk);
  for (size_t from = 0; from < n; from += kBatchChunk) {
    size_t to = n - from < kBatchChunk ? n : from + kBatchChunk;
    if (!piped) {
      // No room for a round: one call at a time still works.
      for (size_t i = from; i < to; ++i) records[i].status = put(txn, &records[i].key, &records[i].data, flags);
      continue;
    }
    pipe.clear();
    for (size_t i = from; i < to; ++i) {
      records[i].status = prepare_put(txn, &records[i].key, &records[i].data, flags, pipe.next());
      if (records[i].status == 0) pipe.add(i);
    }
    const bool lost_before = conn().lost();
    pipe.run(conn());
    // Outside a transaction each put is a commit of its own.
    const bool commits = txn == nullptr && env_->replica_set();
    for (size_t k = 0; k < pipe.size(); ++k) {
      records[pipe.record(k)].status = commits ? commit_outcome(pipe.status(k), lost_before, true) : pipe.status(k);
    }
  }
}

void RemoteDatabase::get_many(Transaction* txn, BatchRecord* records, size_t n, uint32_t flags) {
  Pipeline<__db_get_msg> pipe;
  bool piped = pipe.reserve(n < kBatchChunk ? n : kBatchChunk);
  GetShape shape;
  for (size_t from = 0; from < n; from += kBatchChunk) {
    size_t to = n - from < kBatchChunk ? n : from + kBatchChunk;
    pipe.clear();
    for (size_t i = from; i < to; ++i) {
      BatchRecord& r = records[i];
      if ((r.status = batch_rules::refuse_get(r, flags)) != 0) continue;
      if (!piped) {
        r.status = get(txn, &r.key, &r.data, flags);
        continue;
      }
      __db_get_msg* msg = pipe.next();
      if ((r.status = prepare_get(txn, &r.key, &r.data, flags, msg, &shape)) != 0) continue;
      set_key_fields(msg, &r.key, shape.key_in ? input_bytes(&r.key) : WireBytes{}, partial_bit(&r.key));
      set_data_fields(msg, &r.data, shape.data_in ? input_bytes(&r.data) : WireBytes{});
      pipe.add(i);
    }
    if (!piped) continue;
    pipe.run(conn());
    // Every get of a batch but a consume has the same shape, and a
    // consume never comes here.
    for (size_t k = 0; k < pipe.size(); ++k) {
      BatchRecord& r = records[pipe.record(k)];
      r.status = pipe.status(k);
      if (r.status == 0) r.status = place_results(pipe.reply(k), &r.key, &r.data, shape);
    }
  }
}

int RemoteCursor::get_many(BatchRecord* records, size_t n, uint32_t flags, size_t* got) {
  *got = 0;
  bool numbered = db_->db_type == KDB_RECNO || db_->db_type == KDB_QUEUE;
  GetShape shape;
  shape.key_out = true;
  shape.data_out = true;
  if (numbered) shape.key_bound = sizeof(uint32_t);
  bool piped = !join_ && pipelined_step(flags & KDB_OPMASK);
  for (size_t i = 0; i < n && piped; ++i) {
    const BatchRecord& r = records[i];
    // A step that get would refuse, or whose result might not fit (get then
    // guards it with a copy of the cursor), must go alone.
    piped = check_item(&r.key) == 0 && check_item(&r.data) == 0 && !may_misfit(shape, &r.key, &r.data);
  }
  Pipeline<__dbc_get_msg> pipe;
  if (piped) piped = pipe.reserve(n < kBatchChunk ? n : kBatchChunk);
  if (!piped) {
    for (size_t i = 0; i < n; ++i) {
      int rc = get(&records[i].key, &records[i].data, flags);
      records[i].status = rc;
      if (rc != 0) return rc;
      ++*got;
    }
    return 0;
  }
  for (size_t from = 0; from < n; from += kBatchChunk) {
    size_t to = n - from < kBatchChunk ? n : from + kBatchChunk;
    pipe.clear();
    for (size_t i = from; i < to; ++i) {
      __dbc_get_msg* msg = pipe.next();
      *msg = __dbc_get_msg{};
      msg->cursor_id = id_;
      msg->flags = flags;
      set_key_fields(msg, &records[i].key, WireBytes{}, partial_bit(&records[i].key));
      set_data_fields(msg, &records[i].data, WireBytes{});
      pipe.add(i);
    }
    pipe.run(db_->conn());
    int stop = 0;
    for (size_t k = 0; k < pipe.size(); ++k) {
      // A step after the one that stopped ran on the server too: it still
      // moved the cursor.
      if (pipe.status(k) == 0) positioned_ = true;
      if (stop != 0) continue;
      BatchRecord& r = records[pipe.record(k)];
      r.status = pipe.status(k);
      if (r.status == 0) r.status = place_results(pipe.reply(k), &r.key, &r.data, shape);
      if (r.status != 0) {
        stop = r.status;
        continue;
      }
      ++*got;
    }
    if (stop != 0) return stop;
  }
  return 0;
}

}  // namespace kestrune::remote
