#include "load_command.h"

#include <kestrune/batch.h>
#include <kestrune/client.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "command_support.h"
#include "conflict_retry.h"
#include "dump_format.h"
#include "interrupt.h"
#include "progress.h"
#include "staged_database.h"

namespace kestrune::tools {
namespace {

struct Record {
  std::string key, data;
  unsigned long line;  // of the dump, for reports
};

// Where a load stands, for its reports.
struct LoadState {
  bool batched = false;
  uint64_t committed = 0;  // records in transactions that committed
};

std::string what_was_stored(const LoadState& state) {
  if (!state.batched) return " (nothing stored)";
  return " (" + std::to_string(state.committed) + " records stored before it; the rest not)";
}

int load_failed(std::FILE* err, const LoadState& state, const std::string& why) {
  return fail(err, Command::kLoad, why + what_was_stored(state));
}

int load_interrupted(std::FILE* err, const LoadState& state) {
  fail(err, Command::kLoad, "interrupted" + what_was_stored(state));
  return interrupted_status(interrupted());
}

uint32_t new_db_flags(const Options& o, uint32_t from_dump) {
  if (o.dup) return KDB_DUP;
  if (o.dupsort) return KDB_DUPSORT;
  return from_dump & (KDB_DUP | KDB_DUPSORT | KDB_RENUMBER);
}

int open_failed(std::FILE* err, const Options& o, int rc, const NewDatabase& fresh) {
  std::string text = "cannot open database " + quoted(o.db);
  if (!o.subdb.empty()) text += " (sub-database " + quoted(o.subdb) + ")";
  text += std::string(": ") + client_strerror(rc);
  if (rc == EINVAL && fresh.type == KDB_QUEUE && fresh.re_len == 0) text += " (a new queue needs --re-len N)";
  return fail(err, Command::kLoad, text);
}

// Records a load sends to the server at once, without waiting for each
// reply: enough to hide the wait, few enough for a signal to stop the load
// soon.
constexpr size_t kPutRound = 4096;

// One transaction that writes records and commits. On a failure the
// transaction is aborted (or, when the connection is gone, left to the
// server, which never commits it) and *bad_line names the record refused (0
// for the commit). The records go in rounds of single puts sent back to back;
// the puts after a refused one in its round still run, in the transaction
// that the refusal then aborts, so they change nothing.
int write_transaction(Session& s, const std::vector<Record>& records, uint32_t put_flags, Progress& progress,
                      uint64_t before, unsigned long* bad_line) {
  Transaction* txn = nullptr;
  *bad_line = 0;
  int rc = txn_begin(s.env(), nullptr, &txn, 0);
  if (rc != 0) return rc;
  std::vector<BatchRecord> round;
  round.reserve(records.size() < kPutRound ? records.size() : kPutRound);
  for (size_t from = 0; from < records.size(); from += round.size()) {
    if (interrupted() != 0) {
      txn->abort();
      return EINTR;
    }
    size_t to = records.size() - from < kPutRound ? records.size() : from + kPutRound;
    round.clear();
    for (size_t i = from; i < to; ++i) {
      BatchRecord r;
      r.key = datum_of(records[i].key);
      r.data = datum_of(records[i].data);
      round.push_back(r);
    }
    rc = put_many(s.db(), txn, round.data(), round.size(), put_flags);
    if (rc != 0) {
      txn->abort();
      for (size_t k = 0; k < round.size(); ++k) {
        if (round[k].status != 0) {
          *bad_line = records[from + k].line;
          break;
        }
      }
      return rc;
    }
    progress.update(before + to, before + to);
  }
  // A signal that came during the last put still keeps the data out.
  if (interrupted() != 0) {
    txn->abort();
    return EINTR;
  }
  return txn->commit(0);  // frees txn whatever it answers
}

// Writes records in one transaction, again from the first record after a
// conflict. 0, or the process's exit status after its report.
int write_all(const Options& o, Session& s, const std::vector<Record>& records, Progress& progress, LoadState& state,
              std::FILE* err) {
  uint32_t put_flags = o.no_overwrite ? KDB_NOOVERWRITE : 0;
  unsigned long bad_line = 0;
  int rc = retry_on_conflict(
      [&] { return write_transaction(s, records, put_flags, progress, state.committed, &bad_line); });
  // A transaction that committed is counted even when a signal came during
  // its commit: its records are in, and a report that left them out would
  // be false. A batched load then stops before its next batch and says how
  // many it stored; a whole load is complete.
  if (rc == 0) {
    state.committed += records.size();
    return 0;
  }
  if (interrupted() != 0) return load_interrupted(err, state);
  std::string why = bad_line != 0 ? "line " + std::to_string(bad_line) : std::string("commit");
  why += std::string(": ") + client_strerror(rc);
  if (rc == KDB_LOCK_DEADLOCK) why += ", still after " + std::to_string(kConflictAttempts) + " attempts";
  if (rc == ENOMEM && !state.batched) why += " (too large for one transaction: load it with --batch N)";
  return load_failed(err, state, why);
}

// Reads records into *records until END (*ended), limit records (0: no
// limit), an error or a signal. 0, or the exit status after its report.
int read_records(DumpReader& reader, bool record_numbers, size_t limit, std::vector<Record>* records, bool* ended,
                 const LoadState& state, std::FILE* err) {
  records->clear();
  *ended = false;
  while (limit == 0 || records->size() < limit) {
    if (interrupted() != 0) return load_interrupted(err, state);
    Record r;
    std::string error;
    int got = reader.next(record_numbers, &r.key, &r.data, &error);
    if (interrupted() != 0) return load_interrupted(err, state);
    if (got < 0) return load_failed(err, state, error);
    if (got == 0) {
      *ended = true;
      return 0;
    }
    r.line = reader.line();
    records->push_back(std::move(r));
  }
  return 0;
}

// A new database's first records: written into a staged database
// (staged_database.h), which then takes the target's name. When another
// client made the target meanwhile, the staged one goes and the records are
// written into theirs. 0, or the exit status after its report.
int write_first(const Options& o, Session& s, StagedDatabase& staged, const std::vector<Record>& records,
                Progress& progress, LoadState& state, std::FILE* err) {
  const uint64_t before = state.committed;
  const bool record_numbers = is_record_number_type(s.db()->get_type());
  if (int status = write_all(o, s, records, progress, state, err); status != 0) return status;
  int rc = staged.publish();
  if (rc == 0) return 0;
  staged.discard();
  state.committed = before;
  if (rc != EEXIST) return load_failed(err, state, std::string("cannot name the new database: ") + client_strerror(rc));
  if ((rc = s.open_db(o, Access::kWrite)) != 0) return open_failed(err, o, rc, NewDatabase{});
  if (is_record_number_type(s.db()->get_type()) != record_numbers && !records.empty()) {
    return load_failed(err, state, "the database was made meanwhile, with keys of another kind");
  }
  return write_all(o, s, records, progress, state, err);
}

// Whole loads: the dump is read and checked to its END before the database
// is touched, so a damaged or cut-off dump changes nothing, not even by
// making an empty database.
int load_whole(const Options& o, Session& s, DumpReader& reader, const NewDatabase& fresh, std::FILE* err,
               bool progress_enabled) {
  LoadState state;
  int rc = s.open_db(o, Access::kWrite);
  bool exists = rc == 0;
  if (rc != 0 && rc != ENOENT) return open_failed(err, o, rc, fresh);
  bool record_numbers = is_record_number_type(exists ? s.db()->get_type() : fresh.type);
  std::vector<Record> records;
  bool ended = false;
  if (int status = read_records(reader, record_numbers, 0, &records, &ended, state, err); status != 0) return status;
  Progress progress(err, progress_enabled, "load");
  progress.set_total(records.size());
  int status = 0;
  if (exists) {
    status = write_all(o, s, records, progress, state, err);
  } else {
    StagedDatabase staged(s, o);
    if ((rc = staged.create(fresh)) != 0) return open_failed(err, o, rc, fresh);
    status = write_first(o, s, staged, records, progress, state, err);
  }
  progress.finish(state.committed, state.committed);
  return status;
}

// Batched loads stream the dump and commit every o.batch records.
int load_batched(const Options& o, Session& s, DumpReader& reader, std::FILE* file, const NewDatabase& fresh,
                 std::FILE* err, bool progress_enabled) {
  LoadState state;
  state.batched = true;
  // A new database is made for the first batch and named once that batch
  // has committed.
  StagedDatabase staged(s, o);
  int rc = s.open_db(o, Access::kWrite);
  if (rc == ENOENT) rc = staged.create(fresh);
  if (rc != 0) return open_failed(err, o, rc, fresh);
  bool record_numbers = is_record_number_type(s.db()->get_type());
  Progress progress(err, progress_enabled, "load");
  struct stat st{};
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode)) progress.set_total(static_cast<uint64_t>(st.st_size));
  auto position = [&]() -> uint64_t {
    long at = std::ftell(file);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
  };
  // The bar of a batched load measures the file read so far.
  Progress quiet(err, false, "load");
  std::vector<Record> batch;
  for (bool ended = false; !ended;) {
    int status = read_records(reader, record_numbers, o.batch, &batch, &ended, state, err);
    if (status == 0 && staged.made() && (!batch.empty() || ended)) {
      status = write_first(o, s, staged, batch, quiet, state, err);
    } else if (status == 0 && !batch.empty()) {
      status = write_all(o, s, batch, quiet, state, err);
    }
    if (status != 0) {
      progress.finish(state.committed, position());
      return status;
    }
    progress.update(state.committed, position());
  }
  progress.finish(state.committed, position());
  return kExitOk;
}

}  // namespace

int run_load(const Options& o, Session& s, std::FILE* in, std::FILE* err, bool progress_enabled) {
  FileCloser file(in, false);
  if (!o.args.empty() && o.args[0] != "-") {
    file.f = std::fopen(o.args[0].c_str(), "r");
    if (file.f == nullptr) return fail(err, Command::kLoad, quoted(o.args[0]) + ": " + std::strerror(errno));
    file.owned = true;
    // A directory opens for reading here; only its first read fails.
    struct stat st{};
    if (fstat(fileno(file.f), &st) == 0 && S_ISDIR(st.st_mode)) {
      return fail(err, Command::kLoad, quoted(o.args[0]) + ": " + std::strerror(EISDIR));
    }
  }
  InterruptCatcher catcher;
  DumpReader reader(file.f);
  DumpHeader header;
  std::string error;
  if (!reader.read_header(&header, &error)) {
    if (interrupted() != 0) return load_interrupted(err, LoadState{});
    return fail(err, Command::kLoad, error);
  }
  NewDatabase fresh;
  fresh.type = o.type != 0 ? o.type : (header.type != 0 ? header.type : KDB_BTREE);
  fresh.db_flags = new_db_flags(o, header.db_flags);
  fresh.re_len = o.re_len != 0 ? o.re_len : header.re_len;
  fresh.re_pad = header.re_pad;
  if (o.batch == 0) return load_whole(o, s, reader, fresh, err, progress_enabled);
  return load_batched(o, s, reader, file.f, fresh, err, progress_enabled);
}

}  // namespace kestrune::tools
