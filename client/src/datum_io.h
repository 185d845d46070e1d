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

}  // namespace kestrune::remote

#endif
