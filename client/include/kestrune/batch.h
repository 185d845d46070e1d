// kestrune client: the operations of many records, sent without waiting
// for each reply.
//
// These functions take the store's handles, remote or embedded alike, so
// one program works on both. Each record is its own operation with its own
// status, exactly as if the program had called put or get once per record,
// in order; in a transaction the operations run in that order within it.
// On a remote handle the operations go to the server as single calls sent
// back to back without waiting for each reply, which is what makes a batch
// fast; on an embedded handle they are the same loop of single calls.
//
//   kestrune::BatchRecord records[2] = {};
//   records[0].key = ...; records[0].data = ...;
//   int rc = kestrune::put_many(db, txn, records, 2, KDB_NOOVERWRITE);
//   // rc: 0 when every record's status is 0, else the first non-zero one
//
// A record's failure does not stop the ones after it (every record runs),
// except where cursor_get_many says otherwise: a program that must stop at
// the first failure aborts its transaction, which takes back the rest.
#ifndef KESTRUNE_BATCH_H
#define KESTRUNE_BATCH_H

#include <kestrune/store.h>

#include <cstddef>
#include <cstdint>

namespace kestrune {

// One record of a batch: its key and data as the single operation takes
// them, and the status that operation answered.
struct BatchRecord {
  Datum key{};
  Datum data{};
  int status = 0;
};

// For each record in order, db->put(txn, &key, &data, flags). Every record
// runs. Answers 0 when every status is 0, else the first non-zero status;
// EINVAL with no record run (and no status set) for a null db, null records
// with n > 0, or KDB_APPEND (whose numbers must come back one at a time:
// append with put).
int put_many(Database* db, Transaction* txn, BatchRecord* records, size_t n, uint32_t flags);

// For each record in order, db->get(txn, &key, &data, flags). Every record
// runs. The results must outlive the batch, so every item the get fills
// must be KDB_DBT_MALLOC (the caller frees it) or KDB_DBT_USERMEM; a record
// whose filled item has neither flag answers EINVAL and is not run. A
// KDB_CONSUME batch is carried as single calls (each result's fit is
// checked before the next record is taken). Answers as put_many (EINVAL
// with no record run for a null db or records).
int get_many(Database* db, Transaction* txn, BatchRecord* records, size_t n, uint32_t flags);

// Steps cursor up to n times with the same flags, filling records in order
// (key and data as cursor->get fills them; both must be KDB_DBT_MALLOC or
// KDB_DBT_USERMEM, else EINVAL before any step), and stops at the first
// step that fails: *got (may be null) is the number of records filled, the
// failing record's status is the step's and the records after it are left
// as they were. Answers 0 when all n were filled, else the failing status
// (KDB_NOTFOUND at the end of a walk); EINVAL with no step for a null
// cursor or records.
//
// On a remote cursor the steps KDB_NEXT, KDB_PREV, KDB_NEXT_DUP,
// KDB_PREV_DUP, KDB_NEXT_NODUP and KDB_PREV_NODUP (optionally | KDB_RMW)
// whose results cannot fail to fit go out back to back, so the steps after
// the failing one have been sent and ran on the server as well. After a
// KDB_NOTFOUND they find nothing either, unless another writer added items
// beyond the end meanwhile, over which they may have moved the cursor: after
// a batch that stopped, close the cursor or place it anew (KDB_SET,
// KDB_FIRST and the like) before stepping on. Every other operation, and
// results that may not fit, go one step at a time, exactly as cursor->get.
int cursor_get_many(Cursor* cursor, BatchRecord* records, size_t n, uint32_t flags, size_t* got);

}  // namespace kestrune

#endif  // KESTRUNE_BATCH_H
