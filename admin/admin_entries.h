// The entries of the administration program, KESTRUNE_ADMIN_PROG version
// KESTRUNE_ADMIN_VERS (platform/admin_records.x), one per procedure beyond
// the null one. The server's dispatcher serves them from a table of rows of
// the same shape as the database program's (server/procedure_table.h).
//
// Each entry takes its decoded arguments, which it does not keep, and
// answers its reply record: static storage that lives until the next call
// of the same entry, released by the entry itself, never with xdr_free.
// None touches a handle, a record or a client's quota.
//
// Every one needs admin (handles/caller_rights.h): the figures on the
// server (home "*"), a backup on the home it copies. A caller without it is
// answered EACCES in its reply's status, with nothing done; a home in which
// it has no right at all is answered as one the server does not have
// (ERR_UNKNOWN_HOME). A backup session belongs to the owner that began it:
// for any other, its number names nothing (ERR_UNKNOWN_ID).
#ifndef KESTRUNE_ADMIN_ADMIN_ENTRIES_H
#define KESTRUNE_ADMIN_ADMIN_ENTRIES_H

#include "admin_records.h"

namespace kestrune {

// The figures (admin/admin_figures.h); null when they cannot be gathered
// for lack of memory, which the dispatcher answers with SYSTEM_ERR; a reply
// with status EACCES and nothing else for a caller without the right. The
// argument is the null procedure's empty one.
admin_figures_reply* admin_figures_entry(void* unused);

// Begins, continues and ends a hot backup (admin/backup_sessions.h); each
// answers its status in the reply. A chunk's bytes belong to the session,
// good until its next call.
admin_backup_begin_reply* admin_backup_begin_entry(admin_backup_begin_args* args);
admin_backup_chunk_reply* admin_backup_chunk_entry(admin_backup_chunk_args* args);
int* admin_backup_end_entry(admin_backup_end_args* args);

}  // namespace kestrune

#endif
