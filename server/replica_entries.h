// A replica set's log entries in the store's terms: a home's commits of one
// turn made into an entry on the leader, and an entry's writes applied to a
// home on every member, once.
#ifndef KESTRUNE_SERVER_REPLICA_ENTRIES_H
#define KESTRUNE_SERVER_REPLICA_ENTRIES_H

#include <kestrune/internal/replica.h>
#include <kestrune/store.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One commit as the leader resolved it: who made it, and its writes
// (kdb_txn_write_set).
struct ReplicaCommit {
  uint64_t term = 0;    // the leader's term when it executed the commit
  uint32_t txn_id = 0;  // the committing transaction's handle id
  bool durable = true;
  KdbWriteSet writes;
};

// Replaces *out by the log entry of home number `home`'s commits of one turn,
// in order. 0; EINVAL for writes that have no encoding; ENOMEM.
int encode_replica_entry(uint32_t home, const std::vector<ReplicaCommit>& commits, std::string* out);

// Applies the log entry `bytes` at log index `index` to env's home: every
// commit's writes in one LMDB write transaction with the index
// (kdb_replica_apply), nothing for an index the home already holds, only
// the index for a no-op entry. *home (when not null) is the entry's home
// number, for the caller to check it named env's. 0; the codec's statuses
// for bytes that are not an entry (nothing applied); kdb_replica_apply's
// errors.
int apply_replica_entry(Environment* env, uint64_t index, std::string_view bytes, uint32_t* home);
// The same for a member's homes: the entry goes to homes[its home number]
// (any_home: to homes[0] whatever its number), ENOENT when count homes
// have no such number (nothing applied).
int apply_replica_entry_to(Environment* const* homes, size_t count, uint64_t index, std::string_view bytes,
                           uint32_t* home, bool any_home = false);

}  // namespace kestrune

#endif  // KESTRUNE_SERVER_REPLICA_ENTRIES_H
