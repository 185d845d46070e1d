// kestrune_db backup and restore (client/include/kestrune/backup.h): a hot
// backup of the server's --home into a file on this side, and the file
// turned back into a home directory.
#ifndef KESTRUNE_TOOLS_BACKUP_COMMAND_H
#define KESTRUNE_TOOLS_BACKUP_COMMAND_H

#include <cstdio>

#include "options.h"

namespace kestrune::tools {

// backup FILE: kExitOk, after one line on out saying what was
// written; kExitFailed after one line on err (FILE is then left as it was);
// 128 + the signal when SIGINT or SIGTERM stopped it. With progress, the
// bytes received so far are redrawn on err.
int run_backup(const Options& o, std::FILE* out, std::FILE* err, bool progress);

// restore FILE DIR: kExitOk after one line on out; kExitFailed after one
// line on err for a file that is cut off, damaged, of another kind or
// version, or a DIR that is not empty without --force (DIR is then left as
// it was).
int run_restore(const Options& o, std::FILE* out, std::FILE* err);

}  // namespace kestrune::tools

#endif
