// Commit groups: in a process that answers many callers in turns (the
// server), the commits of one turn share one LMDB write transaction and, when
// any of them is durable, one flush. Each commit applies its writes as a
// nested LMDB transaction of the home's open group, so that a commit that
// fails alone (a write LMDB refuses) leaves the others; the group's own
// commit makes them all visible and durable at once, or loses them all.
//
// A group's writes are invisible to LMDB snapshots until it ends, so every
// path that takes a snapshot or starts another LMDB write transaction ends
// the home's group first (EnvCore::acquire_reader, EnvCore::begin_write, a
// copy of the home, the core's destruction); single operations read through
// the open group instead. Commit groups are off unless the process turns
// them on (kdb_commit_groups), and then every use of the store must come from
// one thread: an LMDB write transaction belongs to the thread that began it.
#ifndef KESTRUNE_STORE_COMMIT_GROUP_H
#define KESTRUNE_STORE_COMMIT_GROUP_H

#include <lmdb.h>

#include "env_core.h"

namespace kestrune::detail {

// Whether the process has turned commit groups on.
bool commit_groups_on() noexcept;

// Begins a commit's nested LMDB write transaction in core's group, opening
// the group when none is open. durable: the group must be flushed when it
// ends. 0 with *txnp set, or an error code (nothing begun).
int group_member_begin(EnvCore* core, bool durable, MDB_txn** txnp);

// Commits a member begun by group_member_begin, noting the group it joined
// (kdb_commit_group_joined). 0 or an error code (the member's writes lost,
// the group's others kept).
int group_member_commit(EnvCore* core, MDB_txn* txn);

// Ends core's open group, if any: one LMDB commit, synced when a member was
// durable. 0, or the failure, in which case every member's writes are lost
// and the failure is remembered for kdb_end_commit_groups. Never throws.
int end_group(EnvCore* core) noexcept;

}  // namespace kestrune::detail

#endif
