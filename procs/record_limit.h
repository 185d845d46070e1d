// The largest record of the protocol, and the up-front check that keeps a
// partial write within it.
//
// One figure bounds both what a client may send in one call record (the
// transport closes a connection whose record grows past it) and what a
// partial write may make the store build: a put of a few bytes at offset
// doff builds a record of at least doff + size bytes, so without this check
// a request of a hundred bytes could make the server allocate, zero-fill
// and store gigabytes while every other client waits.
#ifndef KESTRUNE_PROCS_RECORD_LIMIT_H
#define KESTRUNE_PROCS_RECORD_LIMIT_H

#include <cstddef>

namespace kestrune {

// The library's record (kestrune/store.h); declared only, so that the
// server can take the limit for its transport without the library's header.
struct Datum;

constexpr size_t kMaxRecordBytes = size_t{64} << 20;

// Checks a key or data record of a put (db_put, dbc_put) before it reaches
// the library. Answers 0 when the record is not partial (KDB_DBT_PARTIAL
// clear) or when the record a partial write builds stays below
// kMaxRecordBytes, as every record a whole write can carry inside a call
// record of at most that length does; EINVAL otherwise.
//
// The bound is doff + size, summed in 64 bits: the store keeps the bytes
// before doff (zero-padded up to it), writes the size new bytes there, and
// keeps what followed the dlen bytes it replaced. A write that ends inside
// an existing record (doff + dlen below its length) grows it by at most
// size - dlen bytes, which the request carried itself; a large dlen only
// shrinks the result, so dlen (and an overflowing doff + dlen) is never a
// reason to refuse.
int check_partial_write(const Datum& record);

// Both records of a put: check_partial_write of the key, then of the data.
int check_put_records(const Datum& key, const Datum& data);

}  // namespace kestrune

#endif
