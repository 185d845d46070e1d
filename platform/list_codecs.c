/*
 * Codecs of the two lists of the protocol. On the wire a list is a chain of
 * optional-data elements: TRUE, element, TRUE, element, ..., FALSE, where an
 * element is one variable-length opaque value. These codecs walk the chain
 * in a loop, so a list of any length costs constant stack.
 */
#include "rpc_records.h"

#include "bounded_xdr.h"

#include <stdlib.h>

/* Both element types share this layout: the opaque value, then the link. */
struct byte_node {
	struct {
		u_int len;
		char *val;
	} bytes;
	struct byte_node *next;
};

_Static_assert(sizeof(struct byte_node) == sizeof(struct cursor_list_element), "layout");
_Static_assert(sizeof(struct byte_node) == sizeof(struct stats_list_element), "layout");

/* Each element's bytes go the way kestrune_xdr_bytes frees them: released,
 * or only forgotten where they were lent from a record. */
static bool_t
free_chain(struct byte_node **headp)
{
	struct byte_node *node = *headp;
	XDR freeing;

	freeing.x_op = XDR_FREE;
	while (node != NULL) {
		struct byte_node *next = node->next;
		(void)kestrune_xdr_bytes(&freeing, &node->bytes.val, &node->bytes.len, ~0u);
		free(node);
		node = next;
	}
	*headp = NULL;
	return TRUE;
}

static bool_t
encode_chain(XDR *xdrs, struct byte_node *node)
{
	for (;; node = node->next) {
		bool_t more = node != NULL;
		if (!xdr_bool(xdrs, &more))
			return FALSE;
		if (node == NULL)
			return TRUE;
		if (!kestrune_xdr_bytes(xdrs, &node->bytes.val, &node->bytes.len, ~0u))
			return FALSE;
	}
}

/* Appends to whatever *headp already holds; a failure leaves the elements
 * decoded so far linked, for the caller's free pass. */
static bool_t
decode_chain(XDR *xdrs, struct byte_node **headp)
{
	struct byte_node **link = headp;

	while (*link != NULL)
		link = &(*link)->next;
	for (;;) {
		bool_t more;
		struct byte_node *node;

		if (!xdr_bool(xdrs, &more))
			return FALSE;
		if (!more)
			return TRUE;
		node = calloc(1, sizeof(*node));
		if (node == NULL)
			return FALSE;
		*link = node;
		link = &node->next;
		if (!kestrune_xdr_bytes(xdrs, &node->bytes.val, &node->bytes.len, ~0u))
			return FALSE;
	}
}

static bool_t
xdr_byte_chain(XDR *xdrs, struct byte_node **headp)
{
	switch (xdrs->x_op) {
	case XDR_ENCODE:
		return encode_chain(xdrs, *headp);
	case XDR_DECODE:
		return decode_chain(xdrs, headp);
	case XDR_FREE:
		return free_chain(headp);
	}
	return FALSE;
}

bool_t
xdr_cursor_list_chain(XDR *xdrs, cursor_list_chain *objp)
{
	return xdr_byte_chain(xdrs, (struct byte_node **)objp);
}

bool_t
xdr_stats_list_chain(XDR *xdrs, stats_list_chain *objp)
{
	return xdr_byte_chain(xdrs, (struct byte_node **)objp);
}
