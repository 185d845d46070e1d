// The procedure entries of program DB_SERVERPROG version DB_SERVERVERS, one
// per row of the list of procedures: __db_env_cachesize_1 ... __db_dbc_put_1.
// Each takes the decoded argument record and answers the address of the
// procedure's static reply record, never null, valid until the next call of
// the same entry. They are exported under these names by the server
// executable.
#ifndef KESTRUNE_PROCS_ENTRIES_H
#define KESTRUNE_PROCS_ENTRIES_H

#include "rpc_records.h"

extern "C" {
// NOLINTBEGIN(bugprone-macro-parentheses): msg and reply are type names
#define KESTRUNE_DECLARE_ENTRY(number, name, constant, msg, reply) \
  __attribute__((visibility("default"))) reply* __db_##name##_1(msg* request);
// NOLINTEND(bugprone-macro-parentheses)
KESTRUNE_PROCEDURES(KESTRUNE_DECLARE_ENTRY)
#undef KESTRUNE_DECLARE_ENTRY
}

#endif
