// Status texts (store_error_texts.cc holds them) and the version.
#include "kestrune/store.h"
#include "store_error_texts.h"

namespace kestrune {

const char* db_strerror(int error) { return store_error_text(error); }

// Any of the three pointers may be null, so a caller can ask for the string alone.
const char* db_version(int* major, int* minor, int* patch) {
  if (major != nullptr) *major = KDB_VERSION_MAJOR;
  if (minor != nullptr) *minor = KDB_VERSION_MINOR;
  if (patch != nullptr) *patch = KDB_VERSION_PATCH;
  return KDB_VERSION_STRING;
}

}  // namespace kestrune
