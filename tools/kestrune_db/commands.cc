#include "commands.h"

#include <kestrune/client.h>
#include <kestrune/rpc_calls.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dump_format.h"
#include "escape.h"
#include "progress.h"
#include "stat_fields.h"

namespace kestrune::tools {
namespace {

const char* command_name(Command c) {
  switch (c) {
    case Command::kPing: return "ping";
    case Command::kPut: return "put";
    case Command::kGet: return "get";
    case Command::kDel: return "del";
    case Command::kDump: return "dump";
    case Command::kLoad: return "load";
    case Command::kStat: return "stat";
    default: return "?";
  }
}

// Writes "kestrune_db: COMMAND: text\n" and answers kExitFailed.
int fail(std::FILE* err, Command c, const std::string& text) {
  std::fprintf(err, "kestrune_db: %s: %s\n", command_name(c), text.c_str());
  return kExitFailed;
}

int fail_code(std::FILE* err, Command c, const std::string& what, int code) {
  return fail(err, c, what + ": " + client_strerror(code));
}

Datum datum_of(const std::string& bytes) {
  Datum d{};
  d.data = const_cast<char*>(bytes.data());
  d.size = static_cast<uint32_t>(bytes.size());
  return d;
}

bool is_record_number_type(int type) { return type == KDB_RECNO || type == KDB_QUEUE; }

// How a command uses its database.
enum class Access {
  kRead,    // it must exist; opened read-only
  kWrite,   // it must exist
  kCreate,  // made when it does not exist
};

// The settings of a database that a command makes.
struct NewDatabase {
  int type = KDB_BTREE;
  uint32_t db_flags = 0;
  uint32_t re_len = 0;  // 0: variable-length records
  int re_pad = -1;      // -1: the store's pad byte
};

// One environment and one open database on the server; closes both.
class Session {
 public:
  ~Session() {
    if (db_ != nullptr) db_->close(0);
    if (env_ != nullptr) env_->close(0);
  }

  int connect(const Options& o) {
    RemoteOptions ro;
    ro.host = o.host.c_str();
    ro.call_timeout_ms = o.timeout_ms;
    int rc = remote_env_create(&env_, ro);
    if (rc != 0) return rc;
    return env_->open(o.home.c_str(), KDB_CREATE | KDB_INIT_MPOOL | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_TXN, 0);
  }

  // Opens the database named by --db and --subdb; under kCreate a database
  // that does not exist is made with the settings of fresh.
  int open_db(const Options& o, Access access, const NewDatabase& fresh = NewDatabase{}) {
    const char* sub = o.subdb.empty() ? nullptr : o.subdb.c_str();
    int rc = db_create(&db_, env_, 0);
    if (rc != 0) return rc;
    rc = db_->open(o.db.c_str(), sub, KDB_UNKNOWN, access == Access::kRead ? KDB_RDONLY : 0, 0);
    if (rc != ENOENT || access != Access::kCreate) return rc;
    db_->close(0);
    db_ = nullptr;
    rc = db_create(&db_, env_, 0);
    if (rc != 0) return rc;
    if (fresh.db_flags != 0 && (rc = db_->set_flags(fresh.db_flags)) != 0) return rc;
    if (fresh.re_len != 0 && (rc = db_->set_re_len(fresh.re_len)) != 0) return rc;
    if (fresh.re_pad >= 0 && (rc = db_->set_re_pad(fresh.re_pad)) != 0) return rc;
    return db_->open(o.db.c_str(), sub, fresh.type != 0 ? fresh.type : KDB_BTREE, KDB_CREATE, 0);
  }

  Environment* env() { return env_; }
  Database* db() { return db_; }

 private:
  Environment* env_ = nullptr;
  Database* db_ = nullptr;
};

// The record length and pad byte of the open database, from its statistics
// (0 and -1 for variable-length records).
int fixed_length_of(Database* db, uint32_t* re_len, int* re_pad) {
  *re_len = 0;
  *re_pad = -1;
  int type = db->get_type();
  if (!is_record_number_type(type)) return 0;
  uint32_t* block = nullptr;
  int rc = db->stat(&block, nullptr, 0);
  if (rc != 0) return rc;
  if (type == KDB_QUEUE) {
    const auto* qs = reinterpret_cast<const QueueStat*>(block);
    *re_len = qs->qs_re_len;
    *re_pad = static_cast<int>(qs->qs_re_pad & 0xff);
  } else {
    const auto* bt = reinterpret_cast<const BtreeStat*>(block);
    *re_len = bt->bt_re_len;
    if (*re_len != 0) *re_pad = static_cast<int>(bt->bt_re_pad & 0xff);
  }
  std::free(block);
  return 0;
}

// The number of key/data pairs in the open database, from its statistics.
int records_of(Database* db, uint64_t* count) {
  uint32_t* block = nullptr;
  int rc = db->stat(&block, nullptr, 0);
  if (rc != 0) return rc;
  switch (db->get_type()) {
    case KDB_HASH: *count = reinterpret_cast<const HashStat*>(block)->hash_ndata; break;
    case KDB_QUEUE: *count = reinterpret_cast<const QueueStat*>(block)->qs_ndata; break;
    default: *count = reinterpret_cast<const BtreeStat*>(block)->bt_ndata; break;
  }
  std::free(block);
  return 0;
}

// The flag word a new database gets from the command line, else the dump's.
uint32_t new_db_flags(const Options& o, uint32_t from_dump) {
  if (o.dup) return KDB_DUP;
  if (o.dupsort) return KDB_DUPSORT;
  return from_dump & (KDB_DUP | KDB_DUPSORT | KDB_RENUMBER);
}

// A KEY or DATA operand in the chosen encoding.
bool decode_operand(const Options& o, const std::string& text, std::string* out) {
  switch (o.encoding) {
    case Encoding::kHex: return from_hex(text, out);
    case Encoding::kEscaped: return unescape_bytes(text, out);
    default: *out = text; return true;
  }
}

// A KEY operand: a record number for recno and queue databases.
bool decode_key(const Options& o, int db_type, const std::string& text, std::string* out) {
  if (!is_record_number_type(db_type)) return decode_operand(o, text, out);
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || v == 0 || v > 0xffffffffUL) {
    return false;
  }
  uint32_t recno = static_cast<uint32_t>(v);
  out->assign(reinterpret_cast<const char*>(&recno), sizeof recno);
  return true;
}

// "cannot open database 'FILE'" (with its sub-database), the reason, and a
// hint for the one refusal a new user meets most: a queue without a length.
int open_failed(std::FILE* err, Command c, const Options& o, int rc, const NewDatabase* fresh = nullptr) {
  std::string what = "cannot open database '" + o.db + "'";
  if (!o.subdb.empty()) what += " (sub-database '" + o.subdb + "')";
  std::string text = what + ": " + client_strerror(rc);
  if (rc == EINVAL && fresh != nullptr && fresh->type == KDB_QUEUE && fresh->re_len == 0) {
    text += " (a new queue needs --re-len N)";
  }
  return fail(err, c, text);
}

// Why an operand did not decode, in the terms of the option that chose its
// form.
std::string operand_form(const Options& o, bool record_number) {
  if (record_number) return "a record number (1, 2, ...) is expected";
  switch (o.encoding) {
    case Encoding::kHex: return "--hex expects two hex digits per byte";
    case Encoding::kEscaped: return "--escaped expects printable bytes, \\\\ and \\xHH";
    default: return "not readable";
  }
}

int bad_operand(std::FILE* err, Command c, const Options& o, const char* which, const std::string& text,
                bool record_number) {
  return fail(err, c, std::string("bad ") + which + " '" + text + "': " + operand_form(o, record_number));
}

int run_ping(const Options& o, std::FILE* out, std::FILE* err) {
  int rc = 0;
  auto conn = rpc::Connection::open(o.host.c_str(), o.timeout_ms, &rc);
  if (conn == nullptr) return fail_code(err, Command::kPing, o.host, rc);
  rc = conn->ping();
  if (rc != 0) return fail_code(err, Command::kPing, o.host, rc);
  std::fprintf(out, "server at %s answers\n", o.host.c_str());
  return kExitOk;
}

int run_put(const Options& o, Session& s, std::FILE* err) {
  NewDatabase fresh;
  fresh.type = o.type;
  fresh.db_flags = new_db_flags(o, 0);
  fresh.re_len = o.re_len;
  int rc = s.open_db(o, Access::kCreate, fresh);
  if (rc != 0) return open_failed(err, Command::kPut, o, rc, &fresh);
  std::string key, data;
  if (!decode_key(o, s.db()->get_type(), o.args[0], &key)) {
    return bad_operand(err, Command::kPut, o, "KEY", o.args[0], is_record_number_type(s.db()->get_type()));
  }
  if (!decode_operand(o, o.args[1], &data)) return bad_operand(err, Command::kPut, o, "DATA", o.args[1], false);
  Datum k = datum_of(key), d = datum_of(data);
  rc = s.db()->put(nullptr, &k, &d, o.no_overwrite ? KDB_NOOVERWRITE : 0);
  if (rc != 0) return fail_code(err, Command::kPut, "'" + o.args[0] + "'", rc);
  return kExitOk;
}

int run_get(const Options& o, Session& s, std::FILE* out, std::FILE* err) {
  int rc = s.open_db(o, Access::kRead);
  if (rc != 0) return open_failed(err, Command::kGet, o, rc);
  std::string key;
  if (!decode_key(o, s.db()->get_type(), o.args[0], &key)) {
    return bad_operand(err, Command::kGet, o, "KEY", o.args[0], is_record_number_type(s.db()->get_type()));
  }
  Datum k = datum_of(key), d{};
  rc = s.db()->get(nullptr, &k, &d, 0);
  if (rc != 0) return fail_code(err, Command::kGet, "'" + o.args[0] + "'", rc);
  std::string_view bytes(static_cast<const char*>(d.data), d.size);
  std::string text;
  switch (o.encoding) {
    case Encoding::kHex: text = to_hex(bytes); break;
    case Encoding::kEscaped: text = escape_bytes(bytes); break;
    default: text = std::string(bytes); break;
  }
  if (!o.raw) text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return fail(err, Command::kGet, std::string("write error: ") + std::strerror(errno));
  }
  return kExitOk;
}

int run_del(const Options& o, Session& s, std::FILE* err) {
  int rc = s.open_db(o, Access::kWrite);
  if (rc != 0) return open_failed(err, Command::kDel, o, rc);
  std::string key;
  if (!decode_key(o, s.db()->get_type(), o.args[0], &key)) {
    return bad_operand(err, Command::kDel, o, "KEY", o.args[0], is_record_number_type(s.db()->get_type()));
  }
  Datum k = datum_of(key);
  rc = s.db()->del(nullptr, &k, 0);
  if (rc != 0) return fail_code(err, Command::kDel, "'" + o.args[0] + "'", rc);
  return kExitOk;
}

// Closes a file we opened ourselves; standard streams stay.
struct FileCloser {
  std::FILE* f = nullptr;
  bool owned = false;
  ~FileCloser() {
    if (owned && f != nullptr) std::fclose(f);
  }
};

int run_dump(const Options& o, Session& s, std::FILE* out, std::FILE* err, bool progress_enabled) {
  int rc = s.open_db(o, Access::kRead);
  if (rc != 0) return open_failed(err, Command::kDump, o, rc);
  DumpHeader header;
  header.type = s.db()->get_type();
  header.db_flags = s.db()->db_flags;
  rc = fixed_length_of(s.db(), &header.re_len, &header.re_pad);
  if (rc != 0) return fail_code(err, Command::kDump, "cannot read the record length", rc);
  FileCloser file{out, false};
  if (!o.args.empty() && o.args[0] != "-") {
    file.f = std::fopen(o.args[0].c_str(), "w");
    if (file.f == nullptr) return fail(err, Command::kDump, o.args[0] + ": " + std::strerror(errno));
    file.owned = true;
  }
  std::FILE* to = file.f;
  bool record_numbers = is_record_number_type(header.type);
  std::string head = format_header(header);
  std::fwrite(head.data(), 1, head.size(), to);

  Cursor* c = nullptr;
  rc = s.db()->cursor(nullptr, &c, 0);
  if (rc != 0) return fail_code(err, Command::kDump, "cannot open a cursor", rc);
  Progress progress(err, progress_enabled, "dump");
  // The bar's total is the count when the dump begins; a count that cannot
  // be read leaves a running count instead.
  uint64_t total = 0;
  if (progress_enabled && records_of(s.db(), &total) == 0) progress.set_total(total);
  uint64_t records = 0;
  for (;;) {
    Datum k{}, d{};
    rc = c->get(&k, &d, KDB_NEXT);
    if (rc != 0) break;
    std::string line = format_record(std::string(static_cast<const char*>(k.data), k.size),
                                     std::string(static_cast<const char*>(d.data), d.size), record_numbers);
    if (std::fwrite(line.data(), 1, line.size(), to) != line.size()) break;
    ++records;
    progress.update(records, records);
  }
  c->close();
  progress.finish(records, records);
  if (rc != 0 && rc != KDB_NOTFOUND) {
    return fail_code(err, Command::kDump, "after " + std::to_string(records) + " records", rc);
  }
  // The END line goes out only after the last record did, so a dump cut
  // short by an error is never mistaken for a whole one.
  if (rc == 0 || std::fputs(kDumpEnd, to) == EOF || std::fflush(to) != 0 || std::ferror(to)) {
    return fail(err, Command::kDump, std::string("write error: ") + std::strerror(errno));
  }
  if (file.owned) {
    file.owned = false;
    if (std::fclose(file.f) != 0) return fail(err, Command::kDump, o.args[0] + ": " + std::strerror(errno));
  }
  return kExitOk;
}

int run_load(const Options& o, Session& s, std::FILE* in, std::FILE* err, bool progress_enabled) {
  FileCloser file{in, false};
  if (!o.args.empty() && o.args[0] != "-") {
    file.f = std::fopen(o.args[0].c_str(), "r");
    if (file.f == nullptr) return fail(err, Command::kLoad, o.args[0] + ": " + std::strerror(errno));
    file.owned = true;
  }
  DumpReader reader(file.f);
  DumpHeader header;
  std::string error;
  if (!reader.read_header(&header, &error)) return fail(err, Command::kLoad, error);
  NewDatabase fresh;
  fresh.type = o.type != 0 ? o.type : header.type;
  fresh.db_flags = new_db_flags(o, header.db_flags);
  fresh.re_len = o.re_len != 0 ? o.re_len : header.re_len;
  fresh.re_pad = header.re_pad;
  int rc = s.open_db(o, Access::kCreate, fresh);
  if (rc != 0) return open_failed(err, Command::kLoad, o, rc, &fresh);
  bool record_numbers = is_record_number_type(s.db()->get_type());

  Progress progress(err, progress_enabled, "load");
  struct stat st{};
  if (fstat(fileno(file.f), &st) == 0 && S_ISREG(st.st_mode)) progress.set_total(static_cast<uint64_t>(st.st_size));
  auto position = [&]() -> uint64_t {
    long at = std::ftell(file.f);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
  };

  // Records go in batches, each one transaction: a failure loses nothing
  // that was reported stored, and the report says exactly what was.
  uint64_t committed = 0;
  uint64_t in_batch = 0;
  Transaction* txn = nullptr;
  uint32_t put_flags = o.no_overwrite ? KDB_NOOVERWRITE : 0;
  auto give_up = [&](const std::string& why) {
    if (txn != nullptr) txn->abort();
    txn = nullptr;
    progress.finish(committed, position());
    return fail(err, Command::kLoad,
                why + " (" + std::to_string(committed) + " records stored before it; the rest not)");
  };
  for (;;) {
    std::string key, data;
    int got = reader.next(record_numbers, &key, &data, &error);
    if (got < 0) return give_up(error);
    if (got == 0) break;
    if (txn == nullptr && (rc = txn_begin(s.env(), nullptr, &txn, 0)) != 0) {
      txn = nullptr;
      return give_up(client_strerror(rc));
    }
    Datum k = datum_of(key), d = datum_of(data);
    rc = s.db()->put(txn, &k, &d, put_flags);
    if (rc != 0) return give_up("line " + std::to_string(reader.line()) + ": " + client_strerror(rc));
    if (++in_batch == o.batch) {
      rc = txn->commit(0);
      txn = nullptr;
      if (rc != 0) return give_up(std::string("commit: ") + client_strerror(rc));
      committed += in_batch;
      in_batch = 0;
    }
    progress.update(committed + in_batch, position());
  }
  if (txn != nullptr) {
    rc = txn->commit(0);
    txn = nullptr;
    if (rc != 0) return give_up(std::string("commit: ") + client_strerror(rc));
    committed += in_batch;
  }
  progress.finish(committed, position());
  return kExitOk;
}

int run_stat(const Options& o, Session& s, std::FILE* out, std::FILE* err) {
  int rc = s.open_db(o, Access::kRead);
  if (rc != 0) return open_failed(err, Command::kStat, o, rc);
  int type = s.db()->get_type();
  uint32_t* block = nullptr;
  rc = s.db()->stat(&block, nullptr, 0);
  if (rc != 0) return fail_code(err, Command::kStat, "'" + o.db + "'", rc);
  size_t count = 0;
  const char* const* names = stat_field_names(type, &count);
  const char* name = type_name(type);
  std::fprintf(out, "type\t%s\n", name != nullptr ? name : "unknown");
  std::fprintf(out, "dbflags\t0x%x\n", s.db()->db_flags);
  for (size_t i = 0; i < count; ++i) std::fprintf(out, "%s\t%u\n", names[i], block[i]);
  std::free(block);
  return kExitOk;
}

}  // namespace

int run_command(const Options& o, std::FILE* in, std::FILE* out, std::FILE* err, bool progress_enabled) {
  if (o.command == Command::kPing) return run_ping(o, out, err);
  Session s;
  int rc = s.connect(o);
  if (rc != 0) return fail_code(err, o.command, "cannot reach home '" + o.home + "' at " + o.host, rc);
  switch (o.command) {
    case Command::kPut: return run_put(o, s, err);
    case Command::kGet: return run_get(o, s, out, err);
    case Command::kDel: return run_del(o, s, err);
    case Command::kDump: return run_dump(o, s, out, err, progress_enabled);
    case Command::kLoad: return run_load(o, s, in, err, progress_enabled);
    case Command::kStat: return run_stat(o, s, out, err);
    default: return fail(err, o.command, "no such command");
  }
}

}  // namespace kestrune::tools
