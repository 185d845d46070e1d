// The handle table: the server's registry of live library handles. A client
// holds only the id of a handle_entry; every procedure finds its handles
// here, marks them active, records the handles it creates and forgets the
// ones it ends.
//
// The table is one list, newest entry first, linked forward by `next` and
// backward by `prev_link`; ids grow along it towards the head until they
// wrap (handle_new). Two
// relations hang off each entry: `parent` (whose deletion deletes this
// entry) and `activity_owner` (the environment whose last_active a touch
// refreshes).
//
// Beside the list the table keeps an index by id, one by parent (children
// newest first), one by activity owner and one by kind, so that finding an
// entry, releasing descendants and the timeout sweep cost the same with ten
// or a hundred thousand live entries. The list and every observable order
// stay as they are: descendants are released depth first, each after its
// own descendants, siblings newest first.
//
// Filling an entry. A procedure that made an entry with handle_new sets
// `kind`, `object`, `parent` and `activity_owner` directly, once, after its
// library call succeeded, all four before its next call of any function
// below (handle_find included): the table indexes a filled entry by parent,
// owner and kind at that call, and an entry indexed half-filled would keep
// links to entries that are later freed. Those four fields are not changed
// afterwards. `timeout` and `last_active` are written only through
// handle_apply_timeout and handle_touch, at any time, and `idle_timeout`
// only by handle_new: the table keeps a lower bound of the environments'
// idle deadlines (handle_idle_floor) that a direct write would break.
// `client` is written only by client_quota_charge and
// client_quota_discharge, which the quota installs as the release hook.
//
// Lifetimes. The table owns its entries (allocated with library_alloc,
// freed with library_free); an entry pointer is valid until the entry is
// released, directly or with an ancestor. The library handle in `object` is
// never owned: releasing an entry never calls the library.
//
// Ending library handles. Below the procedures, handles/ is the one part of
// the server that ends library handles, and only for what no client call
// ends: env_close_by_id and txn_abort_by_id (which the procedures and
// shutdown call too) and the timeout sweep. Each goes through the library's
// seam (platform/library.h), never to the store itself, and releases the
// entries at the same step, so that no entry outlives its handle. The
// registry keeps that job, rather than naming what expired for a layer above
// to end, because the sweep's walks resume from entries read before each end
// and its verbose lines come in the order of the ends: both stay in one
// loop only when the end happens inside it.
//
// Single-threaded, like the whole server.
#ifndef KESTRUNE_HANDLES_HANDLE_TABLE_H
#define KESTRUNE_HANDLES_HANDLE_TABLE_H

#include <cstdint>

// ERR_UNKNOWN_ID and ERR_UNKNOWN_HOME, the server's own statuses, are
// constants of the records (rpc_records.x), shared with the client.
#include "rpc_records.h"

namespace kestrune {

struct ClientAccount;  // handles/client_quota.h

// Handle kinds; 0 while an entry is being made.
constexpr uint32_t HANDLE_ENV = 1;
constexpr uint32_t HANDLE_TXN = 2;
constexpr uint32_t HANDLE_DB = 3;
constexpr uint32_t HANDLE_CURSOR = 4;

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
  ClientAccount* client;            // the client it is charged to (client_quota.h), or null
  // Who may find it (handle_set_caller_owner): the owner named when it was
  // made, 0 when none was. Written only by handle_new.
  uint32_t owner;
  // What its owner may do through it and where (handles/caller_rights.h):
  // the rights recorded when it was opened or inherited from the handle it
  // was made from, and the home it lives in. The procedures write them.
  uint32_t rights;
  uint32_t home;
};

// The head of the table: the newest entry, or null.
handle_entry* handle_list_head();

// Empties the table, forgetting every entry without library calls, and
// forgets the highest id handed out, as at the start of the process (start-up
// and tests).
void handle_table_reset();

// Called with each entry the table releases (handle_release, handle_delete
// and handle_table_reset alike), before its memory is freed; one hook, null
// (the default) for none. It lets the layer above give back what it keeps
// per entry (the client quota's charge) without the table knowing that
// layer. The hook must not call the table.
using HandleReleaseHook = void (*)(handle_entry* entry);
void handle_table_set_release_hook(HandleReleaseHook hook);

// Makes an entry of kind 0 at the head of the table with a fresh id,
// idle_timeout from the idletimeout setting and the caller's owner
// (handle_set_caller_owner); every other field is cleared.
// The id is the clock's second, or one more than the id handed out last
// when that is not below it (same second, or a clock standing behind the
// ids already issued), while that fits the positive 31-bit range; past it
// (more handles than seconds, or a clock beyond 2038) ids wrap round to 1
// and count on, skipping every id still live. So a freed id is handed out
// again only after about 2^31 newer ones, and no handle is refused for want
// of an id while fewer than 2^31 are live. On failure answers null, leaves
// no entry, uses up no id, and stores in *status the allocation's error
// code (ENOMEM also when the id index cannot grow), -1 when the clock
// cannot be read, or ERANGE when every id is live; *status is not written
// on success.
handle_entry* handle_new(int* status);

// The live entry with that id, whatever its kind (an entry still being made
// included), or null. While an owner is named (handle_set_caller_owner), an
// entry of another owner is answered as null too, exactly as an id that
// names nothing. Constant time.
handle_entry* handle_find(int32_t id);

// Names the owner of the calls that follow (the dispatcher, for each call
// from a known peer): handle_new stamps it on every entry and handle_find
// sees only its entries. 0, the default, names none: every entry is seen
// and new entries belong to no one, as for the server's own work (the
// timeout sweep, shutdown) and tests.
void handle_set_caller_owner(uint32_t owner);
uint32_t handle_caller_owner();

// Sets entry's last_active, and its activity owner's, to now. Does nothing
// for null or when the clock cannot be read. Never writes a released entry:
// releasing an entry clears every activity_owner link to it.
void handle_touch(handle_entry* entry);

// Sets entry->timeout from a requested timeout: above maxtimeout (unsigned)
// gives maxtimeout, 0 gives def_timeout, anything else is taken as it is.
void handle_apply_timeout(handle_entry* entry, uint32_t timeout);

// Unlinks and frees that one entry; never calls the library. Entries whose
// activity_owner it was lose that link (null); entries whose parent it was
// lose that link (null) and are not released. Constant time.
void handle_release(handle_entry* entry);

// Releases every descendant of entry (not entry itself), depth first, each
// after its own descendants, siblings newest first. Entries of kind 0 are
// never released here. Costs the number of descendants.
void handle_release_children(handle_entry* entry);

// Releases entry's descendants, then entry.
void handle_delete(handle_entry* entry);

// Closes the environment whose entry has that id with flags, then deletes
// the entry with its descendants whatever the close answered; the entry is
// not touched. Answers the close's result, or ERR_UNKNOWN_ID, with nothing
// called or changed, when no entry has the id or the entry is not an
// environment's.
int env_close_by_id(int32_t id, uint32_t flags);

// Aborts the transaction whose entry has that id (and its nested ones),
// then deletes the entry with its descendants whatever the abort answered.
// Answers the abort's result, or ERR_UNKNOWN_ID, with nothing called or
// changed, when no entry has the id or the entry is not a transaction's.
int txn_abort_by_id(int32_t id);

// The moment an environment's entry stops being idle-tracked as live: its
// last_active + idle_timeout, summed in 64 bits so that no setting wraps it
// into the past. The sweep closes the environment once the clock is past it.
inline int64_t handle_idle_deadline(const handle_entry* environment) {
  return environment->last_active + static_cast<int64_t>(environment->idle_timeout);
}

// A moment no environment's idle deadline lies before: every live
// environment entry (filled ones still waiting to be indexed included) has
// handle_idle_deadline >= this; INT64_MAX when none can be, e.g. an empty
// table. While the clock is not past it no environment can be idle too
// long, so the sweep need not walk them. The table lowers it wherever an
// idle deadline is born or moves earlier (an environment entry indexed, a
// touch at a clock that stepped back); releases and later touches leave it,
// still a lower bound, and the sweep raises it after a walk.
int64_t handle_idle_floor();
// For the sweep only, right before a walk over every environment that
// passes each survivor's deadline to handle_idle_floor_lower: forgets the
// floor (INT64_MAX).
void handle_idle_floor_restart();
// Lowers the floor to deadline when that is earlier.
void handle_idle_floor_lower(int64_t deadline);

// Number of live entries (tests and benchmarks).
unsigned long handle_count();

// Walks over the live entries of one group in list order (newest first),
// for the timeout sweep. handle_group_next answers the following entry of
// the same group, or null; an entry's successor is read before the entry is
// released. Constant time per step.
enum class HandleGroup { kEnvironments, kTimed /* transactions and cursors */ };
handle_entry* handle_group_first(HandleGroup group);
handle_entry* handle_group_next(handle_entry* entry);

}  // namespace kestrune

#endif
