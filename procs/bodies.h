// The bodies of the procedures, one per row of the list of procedures:
// <name>_body (env_open_body, db_get_body, ...) carries out the request,
// always sets out.reply.status, and marks the frame when it leaves memory
// in the reply (see ReplyFrame). Each runs inside serve_procedure, which
// hands it the static reply with no mark set and answers that reply once
// the body returns. Requests are the decoded argument records; a body never
// keeps a pointer into one past its return, and never frees it.
#ifndef KESTRUNE_PROCS_BODIES_H
#define KESTRUNE_PROCS_BODIES_H

#include "procs/frame.h"
#include "rpc_records.h"

namespace kestrune {

#define KESTRUNE_DECLARE_BODY(number, name, constant, msg, reply) \
  void name##_body(const msg& request, ReplyFrame<reply>& out);
KESTRUNE_PROCEDURES(KESTRUNE_DECLARE_BODY)
#undef KESTRUNE_DECLARE_BODY

}  // namespace kestrune

#endif
