// The batch forms: pipelined on a remote handle, a loop of single calls on
// any other.
#include "kestrune/batch.h"

#include <errno.h>

#include "batch_rules.h"
#include "remote_handles.h"

namespace kestrune {
namespace {

// Picks by position in the batch, not by severity: statuses 0, 5, 7 give 5. An empty batch gives
// 0.
int first_failure(const BatchRecord* records, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (records[i].status != 0) return records[i].status;
  }
  return 0;
}

}  // namespace

// A null records is accepted when n is 0. EINVAL from the check below leaves the records' statuses
// unwritten.
int put_many(Database* db, Transaction* txn, BatchRecord* records, size_t n, uint32_t flags) {
  if (db == nullptr || (records == nullptr && n > 0) || (flags & KDB_OPMASK) == KDB_APPEND) return EINVAL;
  if (auto* remote = dynamic_cast<remote::RemoteDatabase*>(db); remote != nullptr) {
    remote->put_many(txn, records, n, flags);
  } else {
    // A failure doesn't stop the loop: later records are still stored, so the caller must read
    // each status to learn what took effect.
    for (size_t i = 0; i < n; ++i) records[i].status = db->put(txn, &records[i].key, &records[i].data, flags);
  }
  return first_failure(records, n);
}

int get_many(Database* db, Transaction* txn, BatchRecord* records, size_t n, uint32_t flags) {
  if (db == nullptr || (records == nullptr && n > 0)) return EINVAL;
  auto* remote = dynamic_cast<remote::RemoteDatabase*>(db);
  // KDB_CONSUME takes the single-call loop even on a remote handle.
  if (remote != nullptr && (flags & KDB_OPMASK) != KDB_CONSUME) {
    remote->get_many(txn, records, n, flags);
  } else {
    for (size_t i = 0; i < n; ++i) {
      BatchRecord& r = records[i];
      // A refused record never reaches db->get, but the records after it still run.
      r.status = batch_rules::refuse_get(r, flags);
      if (r.status == 0) r.status = db->get(txn, &r.key, &r.data, flags);
    }
  }
  return first_failure(records, n);
}

// Unlike the other two forms, the local loop stops at the first failure. If the third of five
// fails, *got is 2, the third holds the code and the last two keep their old status.
int cursor_get_many(Cursor* cursor, BatchRecord* records, size_t n, uint32_t flags, size_t* got) {
  size_t ignored;
  if (got == nullptr) got = &ignored;
  *got = 0;
  if (cursor == nullptr || (records == nullptr && n > 0)) return EINVAL;
  for (size_t i = 0; i < n; ++i) {
    // All records are checked before the first get, so a refusal leaves the cursor where it was.
    if (!batch_rules::lasting(records[i].key) || !batch_rules::lasting(records[i].data)) return EINVAL;
  }
  if (auto* remote = dynamic_cast<remote::RemoteCursor*>(cursor); remote != nullptr) {
    return remote->get_many(records, n, flags, got);
  }
  for (size_t i = 0; i < n; ++i) {
    int rc = cursor->get(&records[i].key, &records[i].data, flags);
    records[i].status = rc;
    if (rc != 0) return rc;
    ++*got;
  }
  return 0;
}

}  // namespace kestrune
