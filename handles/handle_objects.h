// The library object behind a handle entry, typed by the entry's kind: the
// one place where `object` is cast. Each accessor takes a filled entry of
// its kind (checked in debug builds) and answers its object, not owned.
#ifndef KESTRUNE_HANDLES_HANDLE_OBJECTS_H
#define KESTRUNE_HANDLES_HANDLE_OBJECTS_H

#include <cassert>
#include <cstdint>

#include "handles/handle_table.h"
#include "platform/library.h"  // the library's handle types

namespace kestrune {

// The object of an entry of kind Kind, as Object.
template <typename Object, uint32_t Kind>
Object* typed_object(const handle_entry* entry) {
  assert(entry->kind == Kind);
  return static_cast<Object*>(entry->object);
}

inline Environment* env_object(const handle_entry* entry) { return typed_object<Environment, HANDLE_ENV>(entry); }
inline Transaction* txn_object(const handle_entry* entry) { return typed_object<Transaction, HANDLE_TXN>(entry); }
inline Database* db_object(const handle_entry* entry) { return typed_object<Database, HANDLE_DB>(entry); }
inline Cursor* cursor_object(const handle_entry* entry) { return typed_object<Cursor, HANDLE_CURSOR>(entry); }

}  // namespace kestrune

#endif
