// The procedure table: for each procedure number 1 to DB_PROC_LAST the
// argument codec, the reply codec, the entry and the name, fixed at build
// time from the list of procedures (platform/procedure_list.h).
#ifndef KESTRUNE_SERVER_PROCEDURE_TABLE_H
#define KESTRUNE_SERVER_PROCEDURE_TABLE_H

#include <rpc/rpc.h>

#include <cstdint>

#include "rpc_records.h"

namespace kestrune {

// Calls an entry with the decoded argument area; answers its reply record.
using EntryCall = void* (*)(void* args);

struct ProcedureRow {
  xdrproc_t args_codec;
  xdrproc_t reply_codec;
  EntryCall call;
  const char* name;  // "env_cachesize", ...: the entry's name without __db_ and _1
  uint32_t flags;    // what it does: KPROC_* (platform/procedure_list.h)
  // Whether decoded arguments name no transaction, for a procedure flagged
  // KPROC_OWN_TXN; null for the others.
  bool (*names_no_transaction)(const void* args);
};

// The access a procedure needs, derived from its flags: the strongest of
// administration (KPROC_ADMIN), writing (writes, commits or aborts), reading,
// or none (it only sets up, reports or ends handles).
enum class ProcedureAccess { kNone, kRead, kWrite, kAdmin };
constexpr ProcedureAccess procedure_access(uint32_t flags) {
  if ((flags & KPROC_ADMIN) != 0) return ProcedureAccess::kAdmin;
  if ((flags & (KPROC_WRITES | KPROC_COMMITS | KPROC_ABORTS)) != 0) return ProcedureAccess::kWrite;
  if ((flags & KPROC_READS) != 0) return ProcedureAccess::kRead;
  return ProcedureAccess::kNone;
}

// Room for any one decoded argument record; each member is named after its
// procedure.
union ArgumentArea {
#define KESTRUNE_ARGUMENT_MEMBER(number, name, constant, msg, reply) msg name;
  KESTRUNE_PROCEDURES(KESTRUNE_ARGUMENT_MEMBER)
#undef KESTRUNE_ARGUMENT_MEMBER
};

// The row of procedure `number` (1 to DB_PROC_LAST); null for any other.
const ProcedureRow* procedure_row(u_long number);

// Whether the decoded arguments of procedure `number` name no transaction
// where the procedure takes an optional one (KPROC_OWN_TXN): such a call is
// a transaction of its own. False for every other procedure.
bool outside_transaction(u_long number, const ArgumentArea& area);

// The name of procedure `number`: "null" for 0, the row's name for 1 to
// DB_PROC_LAST, null for any other. A static string.
const char* procedure_name(u_long number);

}  // namespace kestrune

#endif
