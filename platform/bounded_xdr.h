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

#ifdef __cplusplus
}
#endif

#endif
