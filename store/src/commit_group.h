// Commit groups: in a process that answers many callers in turns (the
// server), the commits of one turn share one LMDB write transaction and, when
// any of them is durable, one flush. Each commit applies its writes straight
// into the home's open group and the group keeps them: should a later
// commit's writes fail halfway (LMDB then refuses the whole write
// transaction), the group is begun again with the kept writes of the others,
// so that a commit that fails alone leaves the others. The group's own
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
#include "txn.h"

namespace kestrune::detail {

// Whether the process has turned commit groups on.
bool commit_groups_on() noexcept;

// Applies a commit's writes to core's group, opening the group when none is
// open, and notes the group it joined (kdb_commit_group_joined). durable:
// the group must be flushed when it ends. 0, with ov's writes moved into the
// group and ov's charge released; or an error code with none of ov's writes
// in the group and the others' kept (their group fails, as a failed flush
// does, only if they cannot be applied again).
int group_apply(EnvCore* core, bool durable, Overlay* ov);

// A new ticket for a commit captured for a replica set's log instead of
// joining a group (replica_capture.h), noted as the latest joined
// (kdb_commit_group_joined). Ids never repeat a group's.
uint64_t note_captured_commit() noexcept;

// Ends core's open group, if any: one LMDB commit. A durable group's data
// pages are flushed before its meta page is written, and that flush also
// carries the meta page of the home's previous durable group, which is then
// durable; the group's own meta page waits for the next flush of the home
// (the next durable group's, or flush_group), and until then the group is
// the home's unflushed one. 0, or the failure, in which case every member's
// writes are lost and the failure is remembered for kdb_end_commit_groups;
// the unflushed group before it then fails too, since the flush meant to
// carry it cannot be trusted. Never throws.
int end_group(EnvCore* core) noexcept;
// Flushes the home's unflushed durable group, if any, making it durable. 0,
// or the failure of the flush, which the group answers from then on (and,
// but for ENOSPC, LMDB is reopened before the home's next write). Never
// throws.
int flush_group(EnvCore* core) noexcept;

}  // namespace kestrune::detail

#endif
