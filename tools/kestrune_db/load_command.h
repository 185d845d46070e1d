// `kestrune_db load`: a dump into a database, all or nothing unless
// --batch asks for commits along the way.
//
// Without --batch the whole dump is read and checked first (so a dump that
// is cut off or damaged anywhere is refused before the database is even
// made), its records are kept in memory, and then written in one
// transaction. Both this process and the server hold the whole load in
// memory until it commits. With --batch N the dump streams and every N
// records are one transaction; a failure keeps the batches committed before
// it, and the report says how many records they held.
//
// A database that does not exist yet is made under a name of its own and
// renamed to its own once the first transaction has committed
// (staged_database.h), so a load that fails, is interrupted or loses its
// connection leaves no empty database behind.
//
// A transaction refused for a conflict with another client
// (KDB_LOCK_DEADLOCK) is aborted and written again from its first record
// (conflict_retry.h). SIGINT and SIGTERM abort the transaction in progress:
// the load reports "interrupted" and answers 128 + the signal number. A lost
// connection leaves the transaction to the server, which aborts it when the
// connection's environment closes or its timeout sweep ends it: it is never
// committed.
#ifndef KESTRUNE_TOOLS_LOAD_COMMAND_H
#define KESTRUNE_TOOLS_LOAD_COMMAND_H

#include <cstdio>

#include "options.h"
#include "session.h"

namespace kestrune::tools {

// session is connected; in is read when the operand names no file.
int run_load(const Options& o, Session& session, std::FILE* in, std::FILE* err, bool progress_enabled);

}  // namespace kestrune::tools

#endif
