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

// Captures the creation of the database named name_key with *meta (its
// type and settings; its table id is chosen here and stored in meta->tid):
// the catalog's records of it, read through w (an LMDB write transaction
// the caller aborts), become a captured commit. KDB_LOCK_DEADLOCK while an
// earlier capture of the same name is not settled; ENOSPC when table ids
// ran out; the catalog's errors; ENOMEM.
int capture_create(EnvCore* core, MDB_txn* w, const Bytes& name_key, TableMeta* meta);

// The answer of a catalog change that capture does not carry (EINVAL),
// reported on env's error stream.
int refuse_uncaptured(EnvImpl* env, const char* what);

}  // namespace kestrune::detail

#endif
