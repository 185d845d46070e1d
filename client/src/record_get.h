// The get exchange that databases and cursors share: which items go out,
// which the operation fills, and how the reply's items land in the caller's
// Datums.
#ifndef KESTRUNE_CLIENT_RECORD_GET_H
#define KESTRUNE_CLIENT_RECORD_GET_H

#include <kestrune/store.h>

#include <cstdint>

#include "datum_io.h"
#include "remote_handles.h"

namespace kestrune::remote {

// A get's items: which the caller gives as input (the others go out empty)
// and which the operation fills, as the embedded library does. An item it
// does not fill keeps the caller's pointer, whatever the reply carries. A
// filled item is at most its bound long when that is known (a record
// number: 4 bytes).
struct GetShape {
  bool key_in = false;
  bool data_in = false;
  bool key_out = false;
  bool data_out = false;
  uint32_t key_bound = UINT32_MAX;
  uint32_t data_bound = UINT32_MAX;
};

// Whether a result of this get could fail to fit the caller's memory, which
// the embedded library finds out before the get has any effect.
inline bool may_misfit(const GetShape& shape, const Datum* key, const Datum* data) {
  return (shape.key_out && may_not_fit(key, shape.key_bound)) ||
         (shape.data_out && may_not_fit(data, shape.data_bound));
}

// Sends msg, a database's or a cursor's get whose handle ids and flags are
// set, and places the reply's filled items: data first, then key, as the
// embedded library fills them. Answers the call's status, or ENOMEM when a
// result does not fit (or no memory is left for it). The placements stay
// revocable: the caller keeps them once the whole operation has succeeded,
// and otherwise their destructors take back whatever was placed.
template <typename Msg>
int exchange_get(rpc::Connection& conn, Msg* msg, Datum* key, Datum* data, const GetShape& shape,
                 PlacedResult* placed_key, PlacedResult* placed_data) {
  set_key_fields(msg, key, shape.key_in ? input_bytes(key) : WireBytes{}, partial_bit(key));
  set_data_fields(msg, data, shape.data_in ? input_bytes(data) : WireBytes{});
  rpc::Reply<typename rpc::Procedure<Msg>::Reply> reply;
  int rc = call_status(conn, *msg, reply);
  if (rc != 0) return rc;
  if (shape.data_out && (rc = placed_data->place(ReplyField{&reply->data.data_val, &reply->data.data_len})) != 0) {
    return rc;
  }
  if (shape.key_out) rc = placed_key->place(ReplyField{&reply->key.key_val, &reply->key.key_len});
  return rc;
}

}  // namespace kestrune::remote

#endif
