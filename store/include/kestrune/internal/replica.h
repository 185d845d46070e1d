// The store's side of a replica set: a transaction's writes taken out in the
// store's own terms on the leader, and a log entry's writes put into a home
// on every member, exactly once. Not installed: only a server in a replica
// set needs it.
//
// A write set is what a commit writes to LMDB, already resolved: the full
// keys as stored (the 4-byte big-endian table id, then the user key; table
// id 0 for the library's own records, such as a record-number database's
// counter), the values as stored (an unsorted duplicate's item carries its
// form byte and order word), each op a put or a delete. It maps field for
// field onto the log entry codec's commit record: `main` and `dups` are its
// plain and duplicate ops, with the same meaning of present, key and value.
#ifndef KESTRUNE_INTERNAL_REPLICA_H
#define KESTRUNE_INTERNAL_REPLICA_H

#include <kestrune/store.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One write. In the plain space `key` is set to `value` (present) or deleted
// (absent, value empty; deleting a missing key is no error); in the
// duplicate space the pair (key, value) is added (present; a pair already
// there stays as it is) or removed (absent; a missing pair is no error).
struct KdbReplicaOp {
  bool present = false;
  std::string key;
  std::string value;
  // Instead: every key of the space that begins with `key` is deleted, with
  // all its duplicates (present false, value empty): a table removed or
  // emptied, whatever commits applied before it wrote there.
  bool prefix = false;
};

// One commit's writes, each space in LMDB's order of its keys (and, for
// duplicates, of the pairs).
struct KdbWriteSet {
  std::vector<KdbReplicaOp> main;
  std::vector<KdbReplicaOp> dups;
};

// A commit captured for a replica set's log instead of written (see
// kdb_replica_capture): its id is the ticket kdb_commit_group_joined
// answers for it, durable whether it asked to be flushed.
struct KdbCapturedCommit {
  uint64_t id = 0;
  bool durable = true;
  KdbWriteSet writes;
};

// Capture, for a replica set's leader, which must not write what the set
// has not committed: while on, a top-level commit that wrote (a
// transaction's, or a single put or delete's) writes nothing to LMDB. Its
// write set is kept for kdb_replica_take_captured, kdb_commit_group_joined
// answers its id, and it answers 0; its conflict keys stay held until
// kdb_replica_settle, so that no transaction writes what it wrote unseen.
// Its writes show once its entry is applied (kdb_replica_apply). Catalog
// changes are captured the same way, their writes the catalog's records:
// opening a database that does not exist with KDB_CREATE (the handle works
// at once), KDB_TRUNCATE, renaming and removing databases (a table emptied
// or removed by a prefix deletion, so that it takes what commits before it
// in the log wrote; a removed database refuses its handles at once). Until
// such a change is settled, a catalog change or an open of a name it
// touches answers KDB_LOCK_DEADLOCK. Temporary databases and removing a
// home answer EINVAL. Off by default; process-wide; while on, the store is
// used from one thread only.
void kdb_replica_capture(bool on);
// Moves the commits captured on env's home since the last call into *out
// (replacing its content), oldest first. 0; EINVAL for a null argument or
// an environment not open or not of this library.
int kdb_replica_take_captured(kestrune::Environment* env, std::vector<KdbCapturedCommit>* out);
// Lets go of what the captured commits of env's home with an id at or below
// up_to hold: their conflict keys count from now on as written by a commit
// (a transaction that began before conflicts with them), and the database
// names they create, rename or remove may be used again. Called once their
// entry is applied (applied true), or has failed: then the databases they
// removed are no longer marked removed here. 0; EINVAL as above.
int kdb_replica_settle(kestrune::Environment* env, uint64_t up_to, bool applied = true);

// Replaces *out by the writes that committing txn now would make: valid from
// its last write until its commit, and unchanged by that commit (writes to a
// database removed meanwhile are left out, as the commit leaves them out).
// A transaction that wrote nothing gives an empty set. txn stays live and
// the caller still commits or aborts it; *out is the caller's.
// 0; EINVAL for a null argument, a transaction that has ended, is nested, or
// has a live nested transaction (its writes are not its parent's yet), or
// one not of this library; ENOMEM, with *out unspecified.
int kdb_txn_write_set(kestrune::Transaction* txn, KdbWriteSet* out);

// Applies the writes of sets[0..n) in order, in one LMDB write transaction
// of the open environment env's home, together with index as the home's
// applied log index (a reserved record of its catalog). No conflict is
// checked and nothing is looked up: the home then holds what the commits
// that made the sets wrote. Durable when it returns unless env was opened
// with KDB_ENV_NOSYNC. An index at or below the home's applied one is
// already in the home: 0, and nothing is applied. A full map grows as a
// commit's does. Ends the home's open commit group first, if any.
// 0; EINVAL for a null env (or null sets with n > 0), an environment not
// open or not of this library, or an op that no commit can make (an empty
// key, a key or duplicate item longer than the store keeps, a plain delete
// with a value); ENOSPC when the map may grow no further, EIO, ENOMEM or
// KDB_RUNRECOVERY (an applied index record that is damaged). On any failure
// nothing is applied and the applied index is unchanged.
int kdb_replica_apply(kestrune::Environment* env, uint64_t index, const KdbWriteSet* sets, size_t n);

// Stores at *out the applied log index of the open environment env's home:
// 0 for a home that never applied one. Ends the home's open commit group.
// 0; EINVAL for a null argument or an environment not open or not of this
// library; ENOMEM; KDB_RUNRECOVERY for a damaged record.
int kdb_replica_applied_index(kestrune::Environment* env, uint64_t* out);

#endif  // KESTRUNE_INTERNAL_REPLICA_H
