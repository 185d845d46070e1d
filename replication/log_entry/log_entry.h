// One entry of a replica set's log: one home's commits of one turn, as the
// leader resolved them (each transaction's write set: plain puts and
// deletions, duplicate pairs present or absent), or a no-op. Applying one
// needs no lookup and no choice, so every member computes the same state.
//
// The bytes (integers little-endian):
//   "KRE1", u32 kind, u32 home, u32 count,
//   per commit: u64 term, u32 txn id, u32 flags, u32 plain ops, u32 dup ops,
//     per plain op: u8 present, u32 key bytes, key, and when present
//                   u32 value bytes, value
//     per dup op:   u8 present, u32 key bytes, key, u32 value bytes, value
//   u32 crc32c of everything before it.
// A duplicate op always carries its value: the pair is what it names. A
// present byte of 2, in either space, deletes every key that begins with
// the op's key (a removed or emptied table), and carries no value.
#ifndef KESTRUNE_REPLICATION_LOG_ENTRY_LOG_ENTRY_H
#define KESTRUNE_REPLICATION_LOG_ENTRY_LOG_ENTRY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::replication {

// Why bytes are not a log entry (beside ENOMEM), in the replication range
// above the consensus adapter's (raft_node.h).
constexpr int kLogEntryTruncated = 4101;    // shorter than its fields, or a count or length runs past its end
constexpr int kLogEntryBadMagic = 4102;     // does not start with "KRE1"
constexpr int kLogEntryBadChecksum = 4103;  // the crc32c differs: damaged
constexpr int kLogEntryMalformed = 4104;    // an unknown kind or flag, a present byte not 0, 1 or 2, bytes left over

// A sentence for one of the statuses above (or an errno value).
const char* log_entry_status_text(int status);

enum class LogEntryKind : uint32_t {
  kCommits = 1,
  kCatalog = 2,  // a catalog change: its operations' encoding is not defined yet, so neither side accepts it
  kNoop = 3,
};

constexpr uint32_t kCommitDurable = 1u;  // the only commit flag

// One write: in the plain space `key` is set to `value` (present) or
// deleted (absent, value empty); in the duplicate space the pair (key,
// value) is added (present) or removed (absent).
struct LogOp {
  bool present = false;
  std::string key;
  std::string value;
  bool prefix = false;  // delete every key that begins with key (present false, no value)
  bool operator==(const LogOp&) const = default;
};

// (term, txn_id) names the commit across the set.
struct LogCommit {
  uint64_t term = 0;
  uint32_t txn_id = 0;
  uint32_t flags = 0;
  std::vector<LogOp> main;
  std::vector<LogOp> dups;
  bool operator==(const LogCommit&) const = default;
};

struct LogEntry {
  LogEntryKind kind = LogEntryKind::kCommits;
  uint32_t home = 0;
  std::vector<LogCommit> commits;  // empty for kNoop
  bool operator==(const LogEntry&) const = default;
};

// Replaces *out by the bytes of entry. 0; EINVAL for what has no encoding
// (kind kCatalog or unknown, a no-op with commits, a flag other than
// kCommitDurable, an absent plain op with a value, more than 2^32-1 of
// anything); ENOMEM. *out is unspecified on failure.
int encode_log_entry(const LogEntry& entry, std::string* out);

// Replaces *entry by the entry that bytes encode. 0; kLogEntryTruncated,
// kLogEntryBadMagic, kLogEntryBadChecksum, kLogEntryMalformed; ENOMEM.
// Reads nothing outside bytes and reserves no memory for a count before
// its items are known to fit. *entry is unspecified on failure.
int decode_log_entry(std::string_view bytes, LogEntry* entry);

}  // namespace kestrune::replication

#endif
