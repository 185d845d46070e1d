// The store's commit groups: the interface of a process that serves many
// callers in turns (the server), which answers the commits of one turn
// together and flushes them once. Not installed: a program that embeds the
// store commits each transaction on its own and never needs it.
#ifndef KESTRUNE_INTERNAL_COMMIT_GROUPS_H
#define KESTRUNE_INTERNAL_COMMIT_GROUPS_H

#include <cstdint>

// Commit groups, for a process that serves many callers in turns: while on,
// the commits of every home share one LMDB write transaction until
// kdb_end_commit_groups (or until anything needs the committed state: a
// snapshot, a cursor step or a transaction begun, a catalog change, a copy,
// the home's close). A commit answers 0 once its writes are in the group;
// they become visible to later snapshots at once (the group ends first) and
// durable only once the group has ended and kdb_commit_group_flushed says
// so: a caller must not report a durable commit, nor anything read that
// shows it, as done before then. A group that holds a durable commit
// flushes its pages once; its meta page is carried by the next flush of its
// home: the next durable group's (or any group's that ends while one waits)
// or kdb_flush_commit_groups. One of only no-sync commits is not flushed.
// Off by default: the library then commits each transaction on its own,
// durable when its commit returns. While on, the store must be used from
// one thread only.
void kdb_commit_groups(bool on);
// Ends every open group. 0 when every group that ended since the last call
// (here or at one of the points above) was stored; otherwise the first
// failure (ENOSPC, EIO, KDB_RUNRECOVERY...), and the commits of the failed
// groups are lost as though never made, although they answered 0: every
// answer given for them must be withdrawn. A failed flush fails the group
// whose meta page it was to carry too (kdb_commit_group_status answers it
// from then on), although its writes may still show.
int kdb_end_commit_groups();
// Whether an ended group needs no further flush: true for a group of only
// no-sync commits, for a durable group once a later flush of its home
// carried its meta page, and for a group whose flush failed (then
// kdb_commit_group_status answers the failure).
bool kdb_commit_group_flushed(uint64_t group);
// Whether a durable group that ends leaves its meta page to the next flush
// of its home (on, the default) or commits in LMDB's own order, durable when
// it ends (its meta page written through a descriptor that writes through:
// a second flush, at once). Either order keeps the file intact at a power
// cut; a caller chooses by whether another group is likely to follow soon.
void kdb_commit_groups_defer_meta(bool on);
// Flushes every home whose ended durable group still waits for a flush and
// is older than group `before` (0 for none, UINT64_MAX for all). 0, or the
// first failure, which the group of that home answers from then on.
int kdb_flush_commit_groups(uint64_t before);
// The group that the latest commit joined since the previous call, or 0
// (none did, or commit groups are off); each call starts afresh. A caller
// that answers a commit notes it, to learn later whether it was stored.
uint64_t kdb_commit_group_joined();
// Whether an open group holds a durable commit, so that ending it will
// flush.
bool kdb_commit_group_durable();
// After kdb_end_commit_groups: 0 when that group was stored, else its
// failure. Answers for the groups ended since the call of
// kdb_end_commit_groups before the latest one.
int kdb_commit_group_status(uint64_t group);

#endif  // KESTRUNE_INTERNAL_COMMIT_GROUPS_H
