/*
 * Answers a status code with a fixed string: a switch covers 0 and the library's own codes, and
 * what it leaves over goes to the system's errno descriptions when positive, or else to one
 * catch-all text.
 */
#include "store_error_texts.h"

#include <cstring>

#include "kestrune/store.h"

namespace kestrune {

const char* store_error_text(int error) {
  switch (error) {
    case 0: return "Successful return: 0";
    case KDB_NOTFOUND: return "KDB_NOTFOUND: No matching key/data pair found";
    case KDB_KEYEXIST: return "KDB_KEYEXIST: The key/data pair already exists";
    case KDB_KEYEMPTY: return "KDB_KEYEMPTY: Non-existent key/data pair (record deleted or never written)";
    case KDB_LOCK_DEADLOCK:
      return "KDB_LOCK_DEADLOCK: Write conflict with another transaction; abort and retry";
    case KDB_LOCK_NOTGRANTED: return "KDB_LOCK_NOTGRANTED: Lock not granted";
    case KDB_RUNRECOVERY: return "KDB_RUNRECOVERY: Fatal error, run database recovery";
    case KDB_OLD_VERSION: return "KDB_OLD_VERSION: Database files were written by another version";
    default: break;
  }
  if (error > 0) {
    // strerrordesc_np never writes a shared buffer, unlike strerror for
    // unknown values.
    const char* text = strerrordesc_np(error);
    // Null means that the C library has no errno of that number, so a positive code still gets a
    // text here.
    if (text != nullptr) return text;
    return "Unknown system error";
  }
  return "Unknown error code";
}

}  // namespace kestrune
