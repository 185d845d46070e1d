// Moving record bytes between the caller's Datum and the wire.
#ifndef KESTRUNE_CLIENT_DATUM_IO_H
#define KESTRUNE_CLIENT_DATUM_IO_H

#include <kestrune/store.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <vector>

namespace kestrune::remote {

// The bytes a Datum offers as input: none for a null Datum or data pointer;
// under KDB_DBT_USERMEM never more than ulen, since size may hold the length
// an earlier too-small buffer needed.
struct WireBytes {
  char* bytes = nullptr;
  u_int len = 0;
};
WireBytes input_bytes(const Datum* d);

// Stores a result in *d by its flags: KDB_DBT_USERMEM copies into d->data
// (ENOMEM with d->size = len when ulen is too small); KDB_DBT_MALLOC copies
// into a fresh malloc block the caller frees (ENOMEM when none); otherwise
// the bytes go into *own, the handle's buffer, and d points there until the
// handle's next operation. Answers 0 or ENOMEM.
int store_result(Datum* d, const char* bytes, u_int len, std::vector<char>* own);

// Whether a returned item is the very bytes that were sent, i.e. the
// operation did not fill it and the caller's Datum stays as it was.
bool same_bytes(const WireBytes& sent, const char* bytes, u_int len);

// The partial bit of a Datum's flags, which is all the server reads of an
// input item's flags.
inline uint32_t partial_bit(const Datum* d) { return d == nullptr ? 0 : (d->flags & KDB_DBT_PARTIAL); }

// Fills the key fields of a request (any record carrying key_dlen, key_doff,
// key_flags and key): key's partial window, the flag word the server is to
// see, and the bytes sent, which are none for a key that is a result only.
template <typename Msg>
void set_key_fields(Msg* msg, const Datum* key, WireBytes sent, uint32_t flags) {
  msg->key_dlen = key->dlen;
  msg->key_doff = key->doff;
  msg->key_flags = flags;
  msg->key.key_len = sent.len;
  msg->key.key_val = sent.bytes;
}

// Fills the data fields of a request as set_key_fields does the key's; of
// the flags only the partial bit travels.
template <typename Msg>
void set_data_fields(Msg* msg, const Datum* data, WireBytes sent) {
  msg->data_dlen = data->dlen;
  msg->data_doff = data->doff;
  msg->data_flags = partial_bit(data);
  msg->data.data_len = sent.len;
  msg->data.data_val = sent.bytes;
}

}  // namespace kestrune::remote

#endif
