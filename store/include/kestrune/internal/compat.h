// Two helpers that the server takes from the store under the names of the
// interface it was written against: its option parser and its splitting of
// a home's path. Not installed: they are the server's, not the database's.
#ifndef KESTRUNE_INTERNAL_COMPAT_H
#define KESTRUNE_INTERNAL_COMPAT_H

#include <kestrune/store.h>

// Parses the decimal text value into *storep (when storep is not null) if it
// lies within [min, max] and is nothing but a number (an optional sign and
// decimal digits); otherwise writes "progname: ..." naming the text to
// standard error, stores nothing and answers EINVAL. A null progname reads
// "kestrune". dbp is unused and may be null.
int __db_getlong(kestrune::Database* dbp, const char* progname, const char* value, long min, long max, long* storep);

// The last path separator in path, or null when it has none.
char* __db_rpath(const char* path);

#endif  // KESTRUNE_INTERNAL_COMPAT_H
