/*
 * Length-checked decoding of variable-length fields (bounded_xdr.h).
 *
 * A libtirpc memory stream keeps in x_handy the bytes it has left. A stream
 * is taken for one when its byte reader and position operations are the
 * memory stream's, compared with those of memory streams made here (the
 * runtime picks one of two operation tables by the buffer's alignment;
 * both share these three operations). The transport's stream replaces only
 * the word reader, so it is recognised too.
 */
#include "bounded_xdr.h"

#include <pthread.h>
#include <stdint.h>

static bool_t
same_memory_ops(const struct xdr_ops *ops, const struct xdr_ops *memory)
{
	return ops->x_getbytes == memory->x_getbytes && ops->x_getpostn == memory->x_getpostn &&
	    ops->x_setpostn == memory->x_setpostn;
}

/* The runtime's two operation tables of memory streams, probed once: on an
 * aligned and on an unaligned address. */
static const struct xdr_ops *aligned_memory_ops;
static const struct xdr_ops *unaligned_memory_ops;
static pthread_once_t memory_ops_probed = PTHREAD_ONCE_INIT;

static void
probe_memory_ops(void)
{
	static uint32_t words[2];
	XDR aligned, unaligned;

	xdrmem_create(&aligned, (char *)words, 0, XDR_DECODE);
	xdrmem_create(&unaligned, (char *)words + 1, 0, XDR_DECODE);
	aligned_memory_ops = aligned.x_ops;
	unaligned_memory_ops = unaligned.x_ops;
}

bool_t
kestrune_xdr_memory_left(const XDR *xdrs, u_int *left)
{
	if (xdrs->x_op != XDR_DECODE || xdrs->x_ops == NULL)
		return FALSE;
	(void)pthread_once(&memory_ops_probed, probe_memory_ops);
	if (!same_memory_ops(xdrs->x_ops, aligned_memory_ops) && !same_memory_ops(xdrs->x_ops, unaligned_memory_ops))
		return FALSE;
	*left = xdrs->x_handy;
	return TRUE;
}

/* For a memory decode: reads the length word ahead and puts the stream
 * back; TRUE when the length fits in what follows it (or the stream is of
 * another kind), FALSE when it cannot, or when the word cannot be read. */
static bool_t
length_fits(XDR *xdrs)
{
	u_int left = 0, length = 0, start;

	if (!kestrune_xdr_memory_left(xdrs, &left))
		return TRUE;
	start = xdr_getpos(xdrs);
	if (!xdr_u_int(xdrs, &length))
		return FALSE;
	left = xdrs->x_handy;
	if (!xdr_setpos(xdrs, start))
		return FALSE;
	return length <= left;
}

/* Whether this thread's decodes are lent their buffer, and the buffer,
 * once a decode has fixed it (kestrune_xdr_lend_begin). */
static _Thread_local bool_t lending;
static _Thread_local const char *lent_record;
static _Thread_local size_t lent_length;

void
kestrune_xdr_lend_begin(void)
{
	lending = TRUE;
	lent_record = NULL;
	lent_length = 0;
}

void
kestrune_xdr_lend_end(void)
{
	lending = FALSE;
	lent_record = NULL;
	lent_length = 0;
}

/* TRUE when a decode from xdrs may lend its bytes: fixes the buffer at
 * the first. A memory stream's x_private is where it stands, x_handy what
 * is left after it. */
static bool_t
lends(XDR *xdrs)
{
	u_int left = 0;

	if (!lending || !kestrune_xdr_memory_left(xdrs, &left))
		return FALSE;
	if (lent_record == NULL) {
		lent_record = xdrs->x_base;
		lent_length = (size_t)((const char *)xdrs->x_private - xdrs->x_base) + left;
	}
	return xdrs->x_base == lent_record;
}

static bool_t
in_lent_record(const char *bytes)
{
	const uintptr_t at = (uintptr_t)bytes, begin = (uintptr_t)lent_record;

	return lent_record != NULL && at >= begin && at - begin < lent_length;
}

/* xdr_bytes's decode with the field pointed at its bytes in the stream's
 * buffer: the same checks, with the length word read once, and the same
 * stream position after it (where the length word began when the length
 * does not fit). The position moves past the bytes and their padding
 * through the stream's own operations (its inline operation gives nothing
 * on an unaligned buffer), which refuse a position past the buffer's end,
 * as xdr_opaque fails there. */
static bool_t
lend_bytes(XDR *xdrs, char **cpp, u_int *sizep, u_int maxsize)
{
	const u_int start = xdr_getpos(xdrs);
	u_int at;

	if (!xdr_u_int(xdrs, sizep))
		return FALSE;
	if (*sizep > xdrs->x_handy) {
		(void)xdr_setpos(xdrs, start);
		return FALSE;
	}
	if (*sizep > maxsize)
		return FALSE;
	if (*sizep == 0)
		return TRUE;
	at = xdr_getpos(xdrs);
	if (RNDUP(*sizep) > xdrs->x_handy || !xdr_setpos(xdrs, at + RNDUP(*sizep)))
		return FALSE;
	*cpp = xdrs->x_base + at;
	return TRUE;
}

bool_t
kestrune_xdr_bytes(XDR *xdrs, char **cpp, u_int *sizep, u_int maxsize)
{
	if (xdrs->x_op == XDR_FREE && *cpp != NULL && in_lent_record(*cpp)) {
		*cpp = NULL;
		return TRUE;
	}
	if (xdrs->x_op == XDR_DECODE && *cpp == NULL && lends(xdrs))
		return lend_bytes(xdrs, cpp, sizep, maxsize);
	if (!length_fits(xdrs))
		return FALSE;
	return xdr_bytes(xdrs, cpp, sizep, maxsize);
}

bool_t
kestrune_xdr_string(XDR *xdrs, char **cpp, u_int maxsize)
{
	if (!length_fits(xdrs))
		return FALSE;
	return xdr_string(xdrs, cpp, maxsize);
}
