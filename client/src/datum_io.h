// Moving record bytes between the caller's Datum and the wire, by the same
// rules the embedded library applies to the Datums it is handed.
#ifndef KESTRUNE_CLIENT_DATUM_IO_H
#define KESTRUNE_CLIENT_DATUM_IO_H

#include <kestrune/store.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <cstdlib>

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

// A byte array of a decoded reply. Its block comes from the RPC runtime's
// allocator, which is malloc (xdr_free releases it with free), so a result
// can take the block over instead of copying it.
struct ReplyField {
  char** val;
  u_int* len;
};

// The memory that a handle's results with flags 0 point into until the
// handle's next operation: one block taken over from a reply.
class HandleBytes {
 public:
  HandleBytes() = default;
  ~HandleBytes() { std::free(block_); }
  HandleBytes(const HandleBytes&) = delete;
  HandleBytes& operator=(const HandleBytes&) = delete;
  // Frees the block held so far and holds block (may be null).
  void take(char* block) {
    std::free(block_);
    block_ = block;
  }

 private:
  char* block_ = nullptr;
};

// A result stored into a caller's Datum that can still be taken back, as
// the embedded library takes back what it filled when the operation fails
// after filling it. On destruction, unless kept, the Datum gets back the
// pointer and size it had and any block placed in it is freed.
//
// place() stores the reply's bytes by the Datum's flags: KDB_DBT_USERMEM
// copies into d->data (ENOMEM with d->size set to the length needed, nothing
// written, when ulen is too small); KDB_DBT_MALLOC hands the caller the
// reply's own block (a fresh one-byte block for an empty result, so that it
// still differs from the pointer passed in: ENOMEM when there is none);
// otherwise the reply's block becomes the handle's memory on keep(). A
// block taken over leaves the field empty, for the reply's release to skip.
// Non-empty results therefore never need memory of their own: once the
// server has acted, only a buffer too small can still refuse them.
class PlacedResult {
 public:
  explicit PlacedResult(Datum* d) : d_(d), old_data_(d->data), old_size_(d->size) {}
  ~PlacedResult();
  PlacedResult(const PlacedResult&) = delete;
  PlacedResult& operator=(const PlacedResult&) = delete;

  int place(ReplyField field);
  // The result stays; a block for the handle's memory goes into *own.
  void keep(HandleBytes* own);

 private:
  Datum* d_;
  void* old_data_;
  uint32_t old_size_;
  bool placed_ = false;
  char* block_ = nullptr;  // taken over or allocated, not yet the caller's or the handle's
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
