// The procedure tables: for each procedure of a program the argument codec,
// the reply codec, the entry and the name, fixed at build time. The
// database program's table expands from the list of procedures
// (platform/procedure_list.h), the administration program's from its entries
// (admin/admin_entries.h); the one dispatcher (server/dispatch.h) serves
// both.
#ifndef KESTRUNE_SERVER_PROCEDURE_TABLE_H
#define KESTRUNE_SERVER_PROCEDURE_TABLE_H

#include <rpc/rpc.h>

#include <cstdint>

#include "admin_records.h"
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

// The row's call of an entry that takes Msg and answers Reply.
template <typename Msg, typename Reply, Reply* (*Entry)(Msg*)>
void* call_entry(void* args) {
  return Entry(static_cast<Msg*>(args));
}

// The procedures of one program, as the dispatcher serves them.
struct ProcedureTable {
  // Indexed by procedure number, 0 to last; row 0 is the null procedure,
  // which the dispatcher answers itself, and a row without a call is a
  // number the program does not serve.
  const ProcedureRow* rows;
  u_long last;
  // Whether the program's calls work on handles: each is counted in the
  // server's figures and metrics, charges what it makes to its connection,
  // and is followed by the timeout sweep. The database program's are; the
  // administration program's only read the server and do none of that.
  bool works_on_handles;

  // The row of procedure `number` (1 to last, with a call); null for any
  // other.
  const ProcedureRow* row(u_long number) const {
    if (number < 1 || number > last || rows[number].call == nullptr) return nullptr;
    return &rows[number];
  }
};

// The tables of program DB_SERVERPROG version DB_SERVERVERS and of the
// administration program, KESTRUNE_ADMIN_PROG version KESTRUNE_ADMIN_VERS.
// Static; they live for the whole process.
const ProcedureTable& database_procedures();
const ProcedureTable& admin_procedures();

// The access a procedure needs, derived from its flags: the strongest of
// administration (KPROC_ADMIN), writing records, reading (reads, and
// commits: every write a transaction holds needed the write right when it
// was made, so a reader may commit the snapshot it read in), or none (it
// only sets up, reports or ends handles: aborting a transaction included).
enum class ProcedureAccess { kNone, kRead, kWrite, kAdmin };
constexpr ProcedureAccess procedure_access(uint32_t flags) {
  if ((flags & KPROC_ADMIN) != 0) return ProcedureAccess::kAdmin;
  if ((flags & KPROC_WRITES) != 0) return ProcedureAccess::kWrite;
  if ((flags & (KPROC_READS | KPROC_COMMITS)) != 0) return ProcedureAccess::kRead;
  return ProcedureAccess::kNone;
}

// Room for any one decoded argument record of either program; each member
// is named after its procedure.
union ArgumentArea {
#define KESTRUNE_ARGUMENT_MEMBER(number, name, constant, msg, reply) msg name;
  KESTRUNE_PROCEDURES(KESTRUNE_ARGUMENT_MEMBER)
#undef KESTRUNE_ARGUMENT_MEMBER
  admin_backup_begin_args admin_backup_begin;
  admin_backup_chunk_args admin_backup_chunk;
  admin_backup_end_args admin_backup_end;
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
