// What the database, record and cursor procedures share beyond the frame:
// typed lookups of the handles a request names, and the rules by which a
// reply takes over the bytes of a read and gives them back at the next call.
#ifndef KESTRUNE_PROCS_RECORD_COMMON_H
#define KESTRUNE_PROCS_RECORD_COMMON_H

#include <kestrune/store.h>
#include <rpc/rpc.h>

#include <cstdint>

#include "handles/handle_objects.h"
#include "handles/handle_table.h"
#include "procs/frame.h"

namespace kestrune {

// The optional transaction of a request. An id of 0 gives no transaction
// and true. Otherwise the entry is found and touched: answers true with
// *txn set, or false with ERR_UNKNOWN_ID in *status when the id names no
// live transaction (an entry of another kind is touched, never used).
bool find_optional_txn(int32_t txn_id, Transaction** txn, int* status);

// The timeout a new cursor inherits: its environment's, or the default
// (0) when the entry has no activity owner.
inline uint32_t inherited_timeout(const handle_entry* activity_owner) {
  return activity_owner != nullptr ? activity_owner->timeout : 0;
}

// The library record of a request's key (or data), as the request lays it
// out (key, key_dlen, key_doff), with the flag word `flags`.
template <typename Msg>
Datum request_key(const Msg& request, uint32_t flags) {
  return make_datum(request.key.key_val, request.key.key_len, request.key_dlen, request.key_doff, flags);
}
template <typename Msg>
Datum request_data(const Msg& request, uint32_t flags) {
  return make_datum(request.data.data_val, request.data.data_len, request.data_dlen, request.data_doff, flags);
}

// The key (or data) byte array of a reply.
template <typename Reply>
ReplyBytes key_field(Reply& reply) {
  return ReplyBytes{&reply.key.key_len, &reply.key.key_val};
}
template <typename Reply>
ReplyBytes data_field(Reply& reply) {
  return ReplyBytes{&reply.data.data_len, &reply.data.data_val};
}

// Frees a result buffer that the library allocated for this call (its
// pointer differs from the request's); the request's own bytes are left
// alone.
void release_library_result(const Datum& result, const char* request_bytes);

// The reply of a read (db_get and dbc_get). `ret` is the get operation's
// result; key and data are the records as the library left them, and
// request_key/request_data the request's own bytes. On a failed read, or
// when a copy cannot be allocated (with env as allocation context), both
// fields end up empty, every buffer this call produced is released,
// *free_on_next_call is 0 and the answer is the failure's code. Otherwise
// each field holds the library's allocation or a copy of the request's
// bytes, *free_on_next_call is 1 and the answer is 0. The request's bytes
// are never released here.
int place_read_results(Environment* env, int ret, const Datum& key, const Datum& data, const char* request_key,
                       const char* request_data, ReplyBytes key_field, ReplyBytes data_field,
                       int* free_on_next_call);

// The reply of a db_get whose records were read with
// borrowed_result_flag_word: each field points at its record as the
// library left it (the request's own bytes or the handle's memory), with
// no allocation and no copy. Both stay valid until the reply is sent: the
// request's bytes are released only after that, and the handle serves no
// other call before. The caller marks the frame empty_on_next_call.
inline void lend_read_results(const Datum& key, const Datum& data, ReplyBytes key_field, ReplyBytes data_field) {
  *key_field.val = static_cast<char*>(key.data);
  *key_field.len = key.size;
  *data_field.val = static_cast<char*>(data.data);
  *data_field.len = data.size;
}

}  // namespace kestrune

#endif
