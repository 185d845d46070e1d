// The handle table: the server's registry of live library handles. A client
// holds only the id of a handle_entry; every procedure finds its handles
// here, marks them active, records the handles it creates and forgets the
// ones it ends.
//
// The table is one list, newest entry first, linked forward by `next` and
// backward by `prev_link`; an index by id and one by parent make lookup and
// the release of descendants independent of the table's size. Two relations
// hang off each entry: `parent` (whose deletion deletes this entry) and
// `activity_owner` (the environment whose last_active a touch refreshes).
#ifndef KESTRUNE_HANDLES_HANDLE_TABLE_H
#define KESTRUNE_HANDLES_HANDLE_TABLE_H

#include <cstdint>

namespace kestrune {

// Handle kinds; 0 while an entry is being made.
constexpr uint32_t HANDLE_ENV = 1;
constexpr uint32_t HANDLE_TXN = 2;
constexpr uint32_t HANDLE_DB = 3;
constexpr uint32_t HANDLE_CURSOR = 4;

// Statuses of the server's own, never produced by the library.
constexpr int ERR_UNKNOWN_ID = -30992;
constexpr int ERR_UNKNOWN_HOME = -30993;

struct handle_entry {
  handle_entry* next;               // the following (older) entry, or null
  handle_entry** prev_link;         // the link that points at this entry
  void* object;                     // the library handle; not owned
  int32_t id;                       // what clients use; unique among live entries
  int64_t last_active;              // seconds since the epoch of the last touch
  uint32_t timeout;                 // txn/cursor: inactivity limit; env: what its children inherit
  uint32_t idle_timeout;            // env: inactivity after which the sweep closes it
  uint32_t kind;                    // HANDLE_*; 0 while being made
  handle_entry* parent;             // deleting the parent deletes this entry
  handle_entry* activity_owner;     // environment refreshed by every touch, or null
};

// The head of the table: the newest entry, or null.
handle_entry* handle_list_head();

// Empties the table, forgetting every entry without library calls.
void handle_table_reset();

// Makes an entry of kind 0 at the head of the table with a fresh id and
// idle_timeout from the idletimeout setting. On failure answers null and
// stores in *status the allocation's error code, or -1 when the clock
// cannot be read; *status is not written on success.
handle_entry* handle_new(int* status);

// The live entry with that id, or null.
handle_entry* handle_find(int32_t id);

// Sets entry's last_active (and its activity owner's) to now. Does nothing
// for null or when the clock cannot be read.
void handle_touch(handle_entry* entry);

// Sets entry->timeout from a requested timeout: above maxtimeout (unsigned)
// gives maxtimeout, 0 gives def_timeout, anything else is taken as it is.
void handle_apply_timeout(handle_entry* entry, uint32_t timeout);

// Unlinks and frees that one entry; never calls the library.
void handle_release(handle_entry* entry);

// Releases every descendant of entry (not entry itself), depth first.
void handle_release_children(handle_entry* entry);

// Releases entry's descendants, then entry.
void handle_delete(handle_entry* entry);

// Closes the environment whose entry has that id with flags, then deletes
// the entry with its descendants whatever the close answered. Answers the
// close's result, or ERR_UNKNOWN_ID (nothing called) when no entry has the id.
int env_close_by_id(int32_t id, uint32_t flags);

// Number of live entries (for tests and benchmarks).
unsigned long handle_count();

}  // namespace kestrune

#endif
