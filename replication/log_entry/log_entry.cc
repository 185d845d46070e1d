/*
 * Turns a LogEntry into checksummed bytes and back. Encoding first walks the whole entry to refuse
 * what the format cannot hold, then appends header, commits and ops to one string and closes it
 * with the CRC of those bytes. Decoding checks length, magic and checksum before it reads the
 * other header fields, then moves a Reader forward through the body, holding counts against the
 * bytes left. The put and read functions must agree field by field, in the same order.
 */
#include "log_entry.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "crc32c.h"

namespace kestrune::replication {
namespace {

constexpr char kMagic[4] = {'K', 'R', 'E', '1'};
constexpr size_t kHeaderBytes = 16;  // magic, kind, home, count
constexpr size_t kChecksumBytes = 4;
// The least each item can take, which bounds any count before the items
// are read: a commit's fixed fields, an op's present byte and key length.
constexpr size_t kLeastCommitBytes = 8 + 4 * 4;
constexpr size_t kLeastOpBytes = 1 + 4;

// Shifts fix the byte order whatever the host's: 0x01020304 goes out as 04 03 02 01, which
// Reader::u32 puts together again.
void put_u32(std::string* out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  out->append(bytes, 4);
}

void put_u64(std::string* out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v));
  put_u32(out, static_cast<uint32_t>(v >> 32));
}

bool fits_u32(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

// The cast would cut a length above 2^32-1, so encodable must have passed the string first.
void put_bytes(std::string* out, const std::string& bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes);
}

bool encodable(const std::vector<LogOp>& ops, bool plain) {
  if (!fits_u32(ops.size())) return false;
  for (const LogOp& op : ops) {
    if (!fits_u32(op.key.size()) || !fits_u32(op.value.size())) return false;
    // A deleted plain op is written without its value, so one that carried a value would come back
    // changed; it is refused instead.
    if (plain && !op.present && !op.value.empty()) return false;
    if (op.prefix && (op.present || !op.value.empty())) return false;
  }
  return true;
}

bool encodable(const LogEntry& entry) {
  if (entry.kind == LogEntryKind::kNoop) return entry.commits.empty();
  if (entry.kind != LogEntryKind::kCommits || !fits_u32(entry.commits.size())) return false;
  for (const LogCommit& commit : entry.commits) {
    if ((commit.flags & ~kCommitDurable) != 0 || !encodable(commit.main, true) || !encodable(commit.dups, false)) {
      return false;
    }
  }
  return true;
}

void put_ops(std::string* out, const std::vector<LogOp>& ops, bool plain) {
  for (const LogOp& op : ops) {
    // The prefix marker wins over present here; encodable has already ruled out both being set.
    out->push_back(op.prefix ? '\x02' : op.present ? '\x01' : '\x00');
    put_bytes(out, op.key);
    if (!op.prefix && (!plain || op.present)) put_bytes(out, op.value);
  }
}

// Takes fields off the front of the bytes between the header and the
// checksum; every take checks what is left first.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  size_t left() const { return rest_.size(); }

  bool u8(uint8_t* v) {
    if (rest_.empty()) return false;
    *v = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t* v) {
    if (rest_.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    *v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    rest_.remove_prefix(4);
    return true;
  }
  // A failure on the high half has already consumed the low one, so nothing more should be read
  // after a false.
  bool u64(uint64_t* v) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (!u32(&low) || !u32(&high)) return false;
    *v = uint64_t{high} << 32 | low;
    return true;
  }
  bool bytes(std::string* out) {
    uint32_t n = 0;
    // The length is held against the bytes left before the copy, so a huge n costs no allocation.
    if (!u32(&n) || rest_.size() < n) return false;
    out->assign(rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

int read_ops(Reader* in, uint32_t count, bool plain, std::vector<LogOp>* ops) {
  // Dividing avoids a product that could overflow: with 12 bytes left, 12 / 5 allows 2 ops, so a
  // count of 3 is refused before resize reserves memory for it.
  if (count > in->left() / kLeastOpBytes) return kLogEntryTruncated;
  ops->resize(count);
  for (LogOp& op : *ops) {
    uint8_t present = 0;
    if (!in->u8(&present) || !in->bytes(&op.key)) return kLogEntryTruncated;
    if (present > 2) return kLogEntryMalformed;
    op.present = present == 1;
    op.prefix = present == 2;
    // The same condition as in put_ops: a plain deletion or a prefix op has no value field, and
    // reading one would eat into the next op.
    if (!op.prefix && (!plain || op.present) && !in->bytes(&op.value)) return kLogEntryTruncated;
  }
  return 0;
}

int read_commits(Reader* in, uint32_t count, std::vector<LogCommit>* commits) {
  if (count > in->left() / kLeastCommitBytes) return kLogEntryTruncated;
  commits->resize(count);
  for (LogCommit& commit : *commits) {
    uint32_t main_ops = 0;
    uint32_t dup_ops = 0;
    if (!in->u64(&commit.term) || !in->u32(&commit.txn_id) || !in->u32(&commit.flags) || !in->u32(&main_ops) ||
        !in->u32(&dup_ops)) {
      return kLogEntryTruncated;
    }
    if ((commit.flags & ~kCommitDurable) != 0) return kLogEntryMalformed;
    int rc = read_ops(in, main_ops, true, &commit.main);
    if (rc == 0) rc = read_ops(in, dup_ops, false, &commit.dups);
    if (rc != 0) return rc;
  }
  return 0;
}

int decode(std::string_view bytes, LogEntry* entry) {
  // The smallest entry is a no-op of 16 + 4 = 20 bytes; with fewer than 4, the subtraction for
  // body would wrap.
  if (bytes.size() < kHeaderBytes + kChecksumBytes) return kLogEntryTruncated;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return kLogEntryBadMagic;
  const std::string_view body = bytes.substr(0, bytes.size() - kChecksumBytes);
  uint32_t checksum = 0;
  Reader tail(bytes.substr(body.size()));
  tail.u32(&checksum);
  if (crc32c(0, body.data(), body.size()) != checksum) return kLogEntryBadChecksum;

  Reader in(body.substr(sizeof kMagic));
  uint32_t kind = 0;
  uint32_t count = 0;
  // The results can be ignored: the size check leaves at least 12 bytes after the magic, exactly
  // these three fields.
  in.u32(&kind);
  in.u32(&entry->home);
  in.u32(&count);
  // Emptying first makes the later resize build fresh commits, so no ops of the caller's old entry
  // survive.
  entry->commits.clear();
  if (kind == static_cast<uint32_t>(LogEntryKind::kNoop)) {
    if (count != 0) return kLogEntryMalformed;
  } else if (kind == static_cast<uint32_t>(LogEntryKind::kCommits)) {
    const int rc = read_commits(&in, count, &entry->commits);
    if (rc != 0) return rc;
  } else {
    return kLogEntryMalformed;
  }
  entry->kind = static_cast<LogEntryKind>(kind);
  // A count smaller than the items that follow still parses; only the bytes left over give it
  // away.
  return in.left() == 0 ? 0 : kLogEntryMalformed;
}

}  // namespace

int encode_log_entry(const LogEntry& entry, std::string* out) {
  // Checked before the clear, so a refused entry leaves *out as it was.
  if (out == nullptr || !encodable(entry)) return EINVAL;
  try {
    out->clear();
    out->append(kMagic, sizeof kMagic);
    put_u32(out, static_cast<uint32_t>(entry.kind));
    put_u32(out, entry.home);
    put_u32(out, static_cast<uint32_t>(entry.commits.size()));
    for (const LogCommit& commit : entry.commits) {
      put_u64(out, commit.term);
      put_u32(out, commit.txn_id);
      put_u32(out, commit.flags);
      put_u32(out, static_cast<uint32_t>(commit.main.size()));
      put_u32(out, static_cast<uint32_t>(commit.dups.size()));
      put_ops(out, commit.main, true);
      put_ops(out, commit.dups, false);
    }
    // The checksum is computed before put_u32 appends it, so it covers the magic through the last
    // op and not itself.
    put_u32(out, crc32c(0, out->data(), out->size()));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
  return 0;
}

int decode_log_entry(std::string_view bytes, LogEntry* entry) {
  if (entry == nullptr) return EINVAL;
  try {
    return decode(bytes, entry);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

const char* log_entry_status_text(int status) {
  switch (status) {
    case kLogEntryTruncated:
      return "the log entry is cut short: a field, count or length runs past its end";
    case kLogEntryBadMagic:
      return "not a log entry: it does not start with KRE1";
    case kLogEntryBadChecksum:
      return "the log entry is damaged: its checksum differs";
    case kLogEntryMalformed:
      return "the log entry is malformed: an unknown kind or flag, a bad op marker, or bytes left over";
    // Other values, such as ENOMEM, get the C library's text, which a later strerror call may
    // overwrite.
    default:
      return std::strerror(status);
  }
}

}  // namespace kestrune::replication
