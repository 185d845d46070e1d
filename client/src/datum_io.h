// Moving record bytes between the caller's Datum and the wire, by the same
// rules the embedded library applies to the Datums it is handed.
#ifndef KESTRUNE_CLIENT_DATUM_IO_H
#define KESTRUNE_CLIENT_DATUM_IO_H

#include <kestrune/store.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <vector>

namespace kestrune::remote {

// The embedded library's check of every Datum an operation is handed,
// before it acts: EINVAL for a null Datum, flag bits other than the
// KDB_DBT_* ones, KDB_DBT_MALLOC with KDB_DBT_USERMEM, or a size with no
// bytes behind it; else 0. Only the partial bit travels to the server, so
// the client must refuse these itself.
int check_item(const Datum* d);

// The bytes a Datum offers as input: data and size, as the embedded library
// reads them (ulen is room for results only); none for a null Datum or data
// pointer.
struct WireBytes {
  char* bytes = nullptr;
  u_int len = 0;
};
WireBytes input_bytes(const Datum* d);

// Whether a result of at most bound bytes could fail to fit d: only under
// KDB_DBT_USERMEM, where the room is ulen (and none behind a null data
// pointer). A partial window of dlen bytes bounds the result too.
bool may_not_fit(const Datum* d, uint32_t bound = UINT32_MAX);

// A result stored into a caller's Datum that can still be taken back, as
// the embedded library takes back what it filled when the operation fails
// after filling it. On destruction, unless kept, the Datum gets back the
// pointer and size it had and any block placed in it is freed.
//
// place() stores by the Datum's flags: KDB_DBT_USERMEM copies into d->data
// (ENOMEM with d->size set to the length needed, nothing written, when ulen
// is too small); KDB_DBT_MALLOC copies into a fresh malloc block (one byte
// at least, so that an empty result still differs from the pointer passed
// in); otherwise into memory that keep() hands to the handle, where it
// stays valid until the handle's next operation. Answers 0 or ENOMEM.
class PlacedResult {
 public:
  explicit PlacedResult(Datum* d) : d_(d), old_data_(d->data), old_size_(d->size) {}
  ~PlacedResult();
  PlacedResult(const PlacedResult&) = delete;
  PlacedResult& operator=(const PlacedResult&) = delete;

  // Takes the memory for a result of len bytes before the operation is
  // sent, so that placing it afterwards cannot fail for want of memory.
  // Answers 0 or ENOMEM (nothing reserved).
  int reserve(u_int len);
  int place(const char* bytes, u_int len);
  // The result stays; memory of the handle's goes into *own.
  void keep(std::vector<char>* own);

 private:
  void take_back();

  Datum* d_;
  void* old_data_;
  uint32_t old_size_;
  bool placed_ = false;
  void* block_ = nullptr;  // KDB_DBT_MALLOC: reserved or placed, not yet the caller's
  u_int block_len_ = 0;
  std::vector<char> pending_;  // flags 0: the bytes until keep()
};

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
