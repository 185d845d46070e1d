// kestrune_db list and drop: what a server holds, and removing a database.
//
// No procedure of the server enumerates the databases of a home or the
// sub-databases of a file (the store keeps them in a catalog that no
// database handle walks), so list shows what the server does say: its
// homes, from its administration figures.
#ifndef KESTRUNE_TOOLS_CATALOG_COMMANDS_H
#define KESTRUNE_TOOLS_CATALOG_COMMANDS_H

#include <cstdio>

#include "options.h"
#include "session.h"

namespace kestrune::tools {

// list: one "NAME<TAB>DIRECTORY" line on out for each home of the server at
// o.host, both escaped (escape.h). kExitOk, or kExitFailed after one line
// on err.
int run_list(const Options& o, std::FILE* out, std::FILE* err);

// drop: removes the database named by --db and --subdb (without --subdb,
// every database of the file) over the connected session, then says so on
// out. kExitOk; kExitFailed after one line on err, which for a database
// that does not exist says so.
int run_drop(const Options& o, Session& session, std::FILE* out, std::FILE* err);

}  // namespace kestrune::tools

#endif
