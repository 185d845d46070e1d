// The procedures' view of the registered environment homes: a client names
// a home by its short name and the library gets the home's directory. The
// server's home registry defines it.
#ifndef KESTRUNE_PROCS_HOME_LOOKUP_H
#define KESTRUNE_PROCS_HOME_LOOKUP_H

namespace kestrune {

// The directory of the home registered under `name`, or null when `name` is
// null or no registered home bears it. The text lives as long as the
// process.
const char* lookup_home(const char* name);

}  // namespace kestrune

#endif
