/*
 * Carries out one parsed command and answers its exit status. dispatch first serves the commands
 * that need no connected session, then connects and hands the rest to their functions. Put, get
 * and del follow one path: open the database, decode the key by the type the open handle reports,
 * make the call, and let fail_record explain a refusal. They return without closing the database,
 * which run_in_session does for every outcome. The writes are retried on a conflict, the get is
 * not.
 */
#include "commands.h"

#include <kestrune/batch.h>
#include <kestrune/client.h>
#include <kestrune/rpc_calls.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_support.h"
#include "conflict_retry.h"
#include "dump_command.h"
#include "dump_format.h"
#include "escape.h"
#include "catalog_commands.h"
#include "load_command.h"
#include "progress.h"
#include "backup_command.h"
#include "replica_change_command.h"
#include "replica_status_command.h"
#include "server_stat_command.h"
#include "stat_fields.h"
#include "value_input.h"

namespace kestrune::tools {
namespace {

// The flag word a new database gets from the command line.
uint32_t new_db_flags(const Options& o) {
  // If both options are set, this one wins; the two flags are not combined.
  if (o.dup) return KDB_DUP;
  if (o.dupsort) return KDB_DUPSORT;
  return 0;
}

// "cannot open database 'FILE'" (with its sub-database), the reason, and a
// hint for the one refusal a new user meets most: a queue without a length.
int open_failed(std::FILE* err, Command c, const Options& o, int rc, const NewDatabase* fresh = nullptr) {
  std::string what = "cannot open database " + quoted(o.db);
  if (!o.subdb.empty()) what += " (sub-database " + quoted(o.subdb) + ")";
  std::string text = what + ": " + client_strerror(rc);
  // Only put passes fresh, so the hint cannot appear for a command that does not create databases.
  if (rc == EINVAL && fresh != nullptr && fresh->type == KDB_QUEUE && fresh->re_len == 0) {
    text += " (a new queue needs --re-len N)";
  }
  return fail(err, c, text);
}

// Over the session's connection when it has one for this host, else over a
// connection of its own (ping needs no home).
int run_ping(const Options& o, Session& s, std::FILE* out, std::FILE* err) {
  int rc = 0;
  // Both host and socket must match, or the ping would report on the session's server instead of
  // the one these options name. The home plays no part.
  if (s.connected() && s.host() == o.host && s.socket() == o.socket) {
    rc = remote_env_ping(s.env());
  } else {
    auto conn = rpc::Connection::open(remote_options(o), &rc);
    if (conn == nullptr) return fail_code(err, Command::kPing, escape_bytes(server_name(o)), rc);
    rc = conn->ping();
  }
  if (rc != 0) return fail_code(err, Command::kPing, escape_bytes(server_name(o)), rc);
  std::fprintf(out, "server at %s answers\n", escape_bytes(server_name(o)).c_str());
  std::fflush(out);
  return kExitOk;
}

int run_put(const Options& o, Session& s, std::FILE* in, std::FILE* err) {
  // The value is read before anything changes, so an unreadable file makes
  // no database.
  std::string data;
  if (!o.value_file.empty()) {
    std::string error;
    if (!read_value(o.value_file, in, kMaxValueBytes, &data, &error)) return fail(err, Command::kPut, error);
  }
  NewDatabase fresh;
  fresh.type = o.type;
  fresh.db_flags = new_db_flags(o);
  fresh.re_len = o.re_len;
  // The database must be open before the key is decoded: "7" is four bytes of record number in a
  // queue but one character of text in other types. The type is asked of the handle, not taken
  // from o.type, which only describes a database yet to be made.
  int rc = s.open_db(o, Access::kCreate, fresh);
  if (rc != 0) return open_failed(err, Command::kPut, o, rc, &fresh);
  std::string key;
  if (!decode_key(o, s.db()->get_type(), o.args[0], &key)) {
    return bad_operand(err, Command::kPut, o, "KEY", o.args[0], is_record_number_type(s.db()->get_type()));
  }
  // A value read from a file is stored as it was read; --hex and --escaped apply only to DATA
  // given on the command line.
  if (o.value_file.empty() && !decode_operand(o, o.args[1], &data)) {
    return bad_operand(err, Command::kPut, o, "DATA", o.args[1], false);
  }
  Datum k = datum_of(key), d = datum_of(data);
  // No transaction is passed, so there is none to abort between attempts, and each one sends the
  // same k and d.
  rc = retry_on_conflict([&] { return s.db()->put(nullptr, &k, &d, o.no_overwrite ? KDB_NOOVERWRITE : 0); });
  if (rc != 0) return fail_record(err, Command::kPut, s.db(), o.args[0], key, &data, rc);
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
  if (rc != 0) return fail_record(err, Command::kGet, s.db(), o.args[0], key, nullptr, rc);
  // The length comes from d.size, so zero bytes inside the value are kept. The view does not own
  // the bytes; text takes its own copy below.
  std::string_view bytes(static_cast<const char*>(d.data), d.size);
  // Stored bytes written raw to a terminal could move its cursor, recolour
  // it or set its title: there they show escaped unless --raw asks for them.
  bool terminal = isatty(fileno(out)) == 1;
  std::string text;
  switch (o.encoding) {
    case Encoding::kHex: text = to_hex(bytes); break;
    case Encoding::kEscaped: text = escape_bytes(bytes); break;
    default: text = terminal && !o.raw ? escape_bytes(bytes) : std::string(bytes); break;
  }
  // With --raw no newline is added, so redirected output holds exactly the stored bytes when no
  // encoding is chosen.
  if (!o.raw) text += '\n';
  // A short write or a failed flush is an error here, since a script would otherwise take a
  // truncated value for the whole one.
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
  // The lambda returns the status of del unchanged, because retry_on_conflict decides by that
  // status whether to try again.
  rc = retry_on_conflict([&] { return s.db()->del(nullptr, &k, 0); });
  if (rc != 0) return fail_record(err, Command::kDel, s.db(), o.args[0], key, nullptr, rc);
  return kExitOk;
}

int run_stat(const Options& o, Session& s, std::FILE* out, std::FILE* err) {
  int rc = s.open_db(o, Access::kRead);
  if (rc != 0) return open_failed(err, Command::kStat, o, rc);
  int type = s.db()->get_type();
  // stat allocates the block and this function frees it, after the last counter has been printed.
  uint32_t* block = nullptr;
  rc = s.db()->stat(&block, nullptr, 0);
  if (rc != 0) return fail_code(err, Command::kStat, quoted(o.db), rc);
  size_t count = 0;
  const char* const* names = stat_field_names(type, &count);
  const char* name = type_name(type);
  std::fprintf(out, "type\t%s\n", name != nullptr ? name : "unknown");
  std::fprintf(out, "dbflags\t0x%x\n", s.db()->db_flags);
  // Names and counters are matched by position alone, so the name table chosen by type must follow
  // the order of the block, and count must not exceed its length.
  for (size_t i = 0; i < count; ++i) std::fprintf(out, "%s\t%u\n", names[i], block[i]);
  std::free(block);
  std::fflush(out);
  return kExitOk;
}

int dispatch(Session& s, const Options& o, std::FILE* in, std::FILE* out, std::FILE* err, bool progress_enabled) {
  // These commands come before connect because they work from the options alone, or, like ping,
  // use the session only if it already suits. They therefore still run when the home cannot be
  // opened.
  if (o.command == Command::kPing) return run_ping(o, s, out, err);
  if (o.command == Command::kServerStat) return run_server_stat(o, out, err);
  if (o.command == Command::kBackup) return run_backup(o, out, err, progress_enabled);
  if (o.command == Command::kRestore) return run_restore(o, out, err);
  if (o.command == Command::kList) return run_list(o, out, err);
  if (o.command == Command::kReplicaStatus) return run_replica_status(o, out, err);
  if (o.command == Command::kReplicaAdd || o.command == Command::kReplicaRemove) return run_replica_change(o, out, err);
  // From here on each command can rely on s.env() being connected; run_drop uses it without a
  // check of its own.
  int rc = s.connect(o);
  if (rc != 0) {
    return fail_code(err, o.command, "cannot reach home " + quoted(o.home) + " at " + escape_bytes(server_name(o)), rc);
  }
  switch (o.command) {
    case Command::kPut: return run_put(o, s, in, err);
    case Command::kGet: return run_get(o, s, out, err);
    case Command::kDel: return run_del(o, s, err);
    case Command::kDump: return run_dump(o, s, out, err, progress_enabled);
    case Command::kLoad: return run_load(o, s, in, err, progress_enabled);
    case Command::kStat: return run_stat(o, s, out, err);
    case Command::kDrop: return run_drop(o, s, out, err);
    // A command without a case, such as kShell, ends here, after the connection has been made.
    default: return fail(err, o.command, "no such command");
  }
}

}  // namespace

int run_in_session(Session& s, const Options& o, std::FILE* in, std::FILE* out, std::FILE* err,
                   bool progress_enabled) {
  int status = dispatch(s, o, in, out, err, progress_enabled);
  // The command functions return early from many places with the database still open, so this one
  // call covers them all. Without it, the next command run in the same session would begin with
  // the previous database open.
  s.close_db();
  return status;
}

int run_command(const Options& o, std::FILE* in, std::FILE* out, std::FILE* err, bool progress_enabled) {
  // The session lives for this one call, so its connection is not shared with a later command.
  Session s;
  return run_in_session(s, o, in, out, err, progress_enabled);
}

}  // namespace kestrune::tools
