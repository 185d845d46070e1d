// The texts of the library's status codes, shared by db_strerror and the
// client's client_strerror (which is built from this same source), so that
// a program shows the same message whichever way it reaches its data.
// Hidden in each library that holds it: neither exports it.
#ifndef KESTRUNE_STORE_STORE_ERROR_TEXTS_H
#define KESTRUNE_STORE_STORE_ERROR_TEXTS_H

namespace kestrune {

// What db_strerror answers: the library's codes, 0, system errors (errno
// values) and "Unknown error code" for any other. Never null; the text is
// static.
__attribute__((visibility("hidden"))) const char* store_error_text(int error);

}  // namespace kestrune

#endif
