// The get exchange that databases and cursors share: which items go out,
// and how the reply's items land in the caller's Datums.
#ifndef KESTRUNE_CLIENT_RECORD_GET_H
#define KESTRUNE_CLIENT_RECORD_GET_H

#include <kestrune/store.h>

#include <cstdint>
#include <vector>

#include "datum_io.h"
#include "remote_handles.h"

namespace kestrune::remote {

// Which of a get's items the caller gives as input; the others are results
// only and go out empty.
struct GetInputs {
  bool key;
  bool data;
};

// Whether a get's data is input: under KDB_GET_BOTH and KDB_GET_BOTH_RANGE
// it is the item to find with the key.
inline bool get_data_is_input(uint32_t op) { return op == KDB_GET_BOTH || op == KDB_GET_BOTH_RANGE; }

// Sends msg, a database's or a cursor's get whose handle ids and flags are
// set, with key and data, and stores the reply's items into *key and *data
// under their record flags (own buffers key_buf and data_buf). An input item
// that comes back as the same bytes leaves the caller's Datum as it was.
// Answers the call's status, or ENOMEM when a result does not fit.
template <typename Msg>
int call_get(rpc::Connection& conn, Msg* msg, Datum* key, Datum* data, GetInputs inputs,
             std::vector<char>* key_buf, std::vector<char>* data_buf) {
  WireBytes k = inputs.key ? input_bytes(key) : WireBytes{};
  WireBytes d = inputs.data ? input_bytes(data) : WireBytes{};
  set_key_fields(msg, key, k, partial_bit(key));
  set_data_fields(msg, data, d);
  rpc::Reply<typename rpc::Procedure<Msg>::Reply> reply;
  int rc = call_status(conn, *msg, reply);
  if (rc != 0) return rc;
  if (!inputs.key || !same_bytes(k, reply->key.key_val, reply->key.key_len)) {
    rc = store_result(key, reply->key.key_val, reply->key.key_len, key_buf);
    if (rc != 0) return rc;
  }
  if (!inputs.data || !same_bytes(d, reply->data.data_val, reply->data.data_len)) {
    rc = store_result(data, reply->data.data_val, reply->data.data_len, data_buf);
  }
  return rc;
}

}  // namespace kestrune::remote

#endif
