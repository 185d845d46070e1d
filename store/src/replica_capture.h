// A replica set's leader captures its commits for the log instead of
// writing them (kdb_replica_capture): what the commit and catalog paths
// call while capture is on.
#ifndef KESTRUNE_STORE_REPLICA_CAPTURE_H
#define KESTRUNE_STORE_REPLICA_CAPTURE_H

#include <lmdb.h>

#include "catalog.h"
#include "txn.h"

namespace kestrune::detail {

// Whether the process captures commits.
bool replica_capture_on() noexcept;

// Appends to *out the writes of ov that a commit would make (its ops in
// each space, in order), leaving out those of removed databases. Throws
// std::bad_alloc.
void copy_write_set(const EnvCore* core, const Overlay& ov, KdbWriteSet* out);

// Captures the commit of root, a top-level transaction whose overlay holds
// writes: its write set is kept for the server, its conflict keys are
// moved to a hold that stays until settled, and its ticket is noted. The
// caller then ends root as a commit that wrote nothing here. 0 or ENOMEM,
// with nothing captured.
int capture_commit(TxnState* root, bool nosync);

// Whether an unsettled capture creates, renames or removes the database
// named name_key: then no other catalog change or open may use the name
// yet (KDB_LOCK_DEADLOCK: try again).
bool name_pending(const EnvCore* core, const Bytes& name_key);

// Captures the creation of the database named name_key with *meta (its
// type and settings; its table id is chosen here and stored in meta->tid):
// the catalog's records of it, read through w (an LMDB write transaction
// the caller aborts), become a captured commit. ENOSPC when table ids ran
// out; the catalog's errors; ENOMEM.
int capture_create(EnvCore* core, MDB_txn* w, const Bytes& name_key, TableMeta* meta);

// Appends to *set what emptying table tid writes (table_clear): every key of
// the table deleted in both spaces, and its own record.
void add_table_clear(uint32_t tid, KdbWriteSet* set);

// Captures a catalog change made of set's writes, holding `names` until it
// is settled; the tables in `dropped` are marked removed at once (commits
// taken from now on leave their writes out, and handles on them refuse).
// 0 or ENOMEM, with nothing captured.
int capture_catalog_change(EnvCore* core, KdbWriteSet&& set, Vec<Bytes>&& names, const Vec<uint32_t>& dropped);

// The answer of a catalog change that capture does not carry (EINVAL),
// reported on env's error stream.
int refuse_uncaptured(EnvImpl* env, const char* what);

}  // namespace kestrune::detail

#endif
