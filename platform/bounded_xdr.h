/*
 * Length-checked decoding of the protocol's variable-length fields.
 *
 * The runtime's xdr_bytes and xdr_string allocate the length a request's
 * length word claims before they find that the record holds fewer bytes:
 * a 64-byte call whose key claims 0xfffffff0 bytes made the server
 * allocate 4 GiB before answering GARBAGE_ARGS. The generated codecs (and
 * the list codecs) call these instead. When the stream decodes from memory
 * (an xdrmem stream, or one whose operations are the memory stream's but
 * for a wrapped word reader, as the transport's are), a length larger than
 * the bytes left in the record fails at once, with nothing allocated and
 * the stream where the length word began. Everything else (encoding,
 * freeing, other kinds of stream, lengths that fit) goes to the runtime's
 * routine unchanged, so what reaches the wire is byte for byte the same.
 */
#ifndef KESTRUNE_PLATFORM_BOUNDED_XDR_H
#define KESTRUNE_PLATFORM_BOUNDED_XDR_H

#include <rpc/rpc.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As xdr_bytes; FALSE also for a memory decode whose length exceeds the
 * bytes left. */
bool_t kestrune_xdr_bytes(XDR *xdrs, char **cpp, u_int *sizep, u_int maxsize);

/* As xdr_string; FALSE also for a memory decode whose length exceeds the
 * bytes left. */
bool_t kestrune_xdr_string(XDR *xdrs, char **cpp, u_int maxsize);

/* The bytes a memory stream that is decoding has left, in *left: TRUE for
 * such a stream, FALSE (with *left untouched) for any other. */
bool_t kestrune_xdr_memory_left(const XDR *xdrs, u_int *left);

/* Lends the calling thread's argument decodes the buffer they decode from,
 * until kestrune_xdr_lend_end. While lent, kestrune_xdr_bytes decoding from
 * a memory stream into an empty field points the field at its bytes in the
 * stream's buffer instead of allocating a copy (a length of 0 leaves it
 * null, as the runtime does); the first such decode fixes the buffer, and
 * decodes from any other go on as before. Freeing a field that points into
 * that buffer only forgets it. The caller keeps the buffer as it is until
 * every use of what was decoded has ended, and ends lending before the
 * buffer goes. */
void kestrune_xdr_lend_begin(void);
void kestrune_xdr_lend_end(void);

#ifdef __cplusplus
}
#endif

#endif
