/*
 * Translates between the store's write sets and the replica set's log entries. On the way out a
 * turn's commits are copied into one entry and encoded; on the way in an entry is decoded, its
 * home is chosen by number, and its write sets go to the store in a single call with the log
 * index. Running out of memory comes back as ENOMEM, not as an exception.
 */
#include "server/replica_entries.h"

#include <cerrno>
#include <new>
#include <utility>

#include "replication/log_entry/log_entry.h"

namespace kestrune {
namespace {

using replication::LogCommit;
using replication::LogEntry;
using replication::LogEntryKind;
using replication::LogOp;

// The store's ops and the codec's have the same fields.
std::vector<LogOp> to_log_ops(const std::vector<KdbReplicaOp>& ops) {
  std::vector<LogOp> out;
  out.reserve(ops.size());
  for (const KdbReplicaOp& op : ops) out.push_back(LogOp{op.present, op.key, op.value, op.prefix});
  return out;
}

// Takes the decoded ops as an rvalue and moves their keys and values out, since the entry is
// thrown away after it is applied.
std::vector<KdbReplicaOp> to_store_ops(std::vector<LogOp>&& ops) {
  std::vector<KdbReplicaOp> out;
  out.reserve(ops.size());
  for (LogOp& op : ops) out.push_back(KdbReplicaOp{op.present, std::move(op.key), std::move(op.value), op.prefix});
  return out;
}

}  // namespace

int encode_replica_entry(uint32_t home, const std::vector<ReplicaCommit>& commits, std::string* out) {
  try {
    LogEntry entry;
    entry.kind = LogEntryKind::kCommits;
    entry.home = home;
    entry.commits.reserve(commits.size());
    for (const ReplicaCommit& c : commits) {
      entry.commits.push_back(LogCommit{c.term, c.txn_id, c.durable ? replication::kCommitDurable : 0u,
                                        to_log_ops(c.writes.main), to_log_ops(c.writes.dups)});
    }
    return replication::encode_log_entry(entry, out);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int apply_replica_entry(Environment* env, uint64_t index, std::string_view bytes, uint32_t* home) {
  // The parameter itself serves as an array of one home, so the entry's number is reported but
  // does not choose.
  return apply_replica_entry_to(&env, 1, index, bytes, home, true);
}

int apply_replica_entry_to(Environment* const* homes, size_t count, uint64_t index, std::string_view bytes,
                           uint32_t* home, bool any_home) {
  try {
    LogEntry entry;
    int rc = replication::decode_log_entry(bytes, &entry);
    if (rc != 0) return rc;
    // Reported before the number is checked or replaced by 0, so that a caller can name the home
    // even when ENOENT follows.
    if (home != nullptr) *home = entry.home;
    if (any_home) {
      entry.home = 0;
    } else if (entry.home >= count) {
      return ENOENT;
    }
    std::vector<KdbWriteSet> sets;
    sets.reserve(entry.commits.size());
    for (LogCommit& c : entry.commits) {
      sets.push_back(KdbWriteSet{to_store_ops(std::move(c.main)), to_store_ops(std::move(c.dups))});
    }
    // An entry without commits still makes this call, with zero sets, so that its index is
    // recorded.
    return kdb_replica_apply(homes[entry.home], index, sets.data(), sets.size());
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

}  // namespace kestrune
