// The library object behind a handle entry, typed by the entry's kind: the
// one place where `object` is cast. Each accessor takes a filled entry of
// its kind (checked in debug builds) and answers its object, not owned.
#ifndef KESTRUNE_HANDLES_HANDLE_OBJECTS_H
#define KESTRUNE_HANDLES_HANDLE_OBJECTS_H

#include <kestrune/store.h>

#include <cassert>

#include "handles/handle_table.h"

namespace kestrune {

inline Environment* env_object(const handle_entry* entry) {
  assert(entry->kind == HANDLE_ENV);
  return static_cast<Environment*>(entry->object);
}

inline Transaction* txn_object(const handle_entry* entry) {
  assert(entry->kind == HANDLE_TXN);
  return static_cast<Transaction*>(entry->object);
}

inline Database* db_object(const handle_entry* entry) {
  assert(entry->kind == HANDLE_DB);
  return static_cast<Database*>(entry->object);
}

inline Cursor* cursor_object(const handle_entry* entry) {
  assert(entry->kind == HANDLE_CURSOR);
  return static_cast<Cursor*>(entry->object);
}

}  // namespace kestrune

#endif
