/*
 * Stands in for the database library by logging calls rather than storing anything. A typical
 * database or cursor method appends a FakeCall to the shared FakeLibrary, notes misuse if its
 * handle has ended, takes any failure scripted for that operation name, and only then hands out
 * results. Since logging comes first, a call that is told to fail still shows up in the log. Gets
 * and puts draw their results from one queue shared by all handles, so outputs must be queued in
 * the order the calls will arrive.
 */
#include "fake_library.h"

#include <cstdlib>
#include <cstring>

namespace kestrune::test {
namespace {

// Copies the bytes as well as the pointer, so the log stays readable after the caller frees or
// reuses its buffer. With a null pointer the bytes stay empty while size is still kept: null with
// size 5 gives empty bytes and size 5.
SeenDatum seen(const Datum* d) {
  SeenDatum s;
  s.data = d->data;
  if (d->data != nullptr) s.bytes.assign(static_cast<const char*>(d->data), d->size);
  s.size = d->size;
  s.dlen = d->dlen;
  s.doff = d->doff;
  s.flags = d->flags;
  return s;
}

// Keeps an absent name apart from an empty one, and avoids building a std::string from null, which
// is undefined.
std::string text(const char* t) { return t == nullptr ? "<null>" : t; }

// The largest statistics block any type hands out.
constexpr int kStatCounters = 20;

}  // namespace

FakeLibrary::FakeLibrary() = default;
// Members go in reverse order of declaration, so cursors are destroyed before databases, and
// databases before environments.
FakeLibrary::~FakeLibrary() = default;

FakeEnvironment* FakeLibrary::make_environment() {
  // Each handle sits in its own allocation, so the raw pointers given out stay valid when the
  // vector grows. Callers must not delete them.
  envs_.push_back(std::make_unique<FakeEnvironment>(this));
  return envs_.back().get();
}

FakeTransaction* FakeLibrary::make_transaction() {
  txns_.push_back(std::make_unique<FakeTransaction>());
  return txns_.back().get();
}

FakeDatabase* FakeLibrary::make_database(FakeEnvironment* env) {
  dbs_.push_back(std::make_unique<FakeDatabase>(this, env));
  return dbs_.back().get();
}

FakeCursor* FakeLibrary::make_cursor(FakeDatabase* db) {
  cursors_.push_back(std::make_unique<FakeCursor>(this, db));
  return cursors_.back().get();
}

std::vector<FakeCall> FakeLibrary::calls_of(const std::string& op) const {
  std::vector<FakeCall> out;
  for (const FakeCall& c : calls)
    if (c.op == op) out.push_back(c);
  return out;
}

// A scripted code is used up by the first call that takes it; the next call of the same operation
// gets 0 again. Scripting a second code before then replaces the first, as the map holds one per
// name.
int FakeLibrary::take_failure(const std::string& op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return 0;
  int code = it->second;
  failures_.erase(it);
  return code;
}

std::optional<Output> FakeLibrary::take_output() {
  if (outputs_.empty()) return std::nullopt;
  // The front element is copied before the erase, which destroys it and moves the rest up, giving
  // first in, first out.
  Output out = outputs_.front();
  outputs_.erase(outputs_.begin());
  return out;
}

void FakeLibrary::fill(Datum* record, const std::string& bytes, std::string* handle_memory) {
  if ((record->flags & KDB_DBT_MALLOC) != 0) {
    // malloc(0) may return null, so an empty result still asks for one byte and the record gets a
    // real pointer with size 0. The fake never frees this block; that falls to whoever receives
    // the record.
    void* block = std::malloc(bytes.size() == 0 ? 1 : bytes.size());
    std::memcpy(block, bytes.data(), bytes.size());
    record->data = block;
    allocated.push_back(block);
  } else {
    *handle_memory = bytes;
    // The pointer refers into the handle's own string, so it holds only until that handle's next
    // fill of this kind.
    record->data = handle_memory->data();
  }
  record->size = static_cast<uint32_t>(bytes.size());
}

int FakeEnvironment::create_database(Database** dbp, uint32_t flags) {
  FakeCall call;
  call.op = "env.create_database";
  call.handle = this;
  call.flags = flags;
  lib_->calls.push_back(call);
  // On a scripted failure the caller's pointer is left untouched and no database is made.
  if (int code = lib_->take_failure(call.op)) return code;
  *dbp = lib_->make_database(this);
  return 0;
}

// Neither logged nor open to scripted failure, unlike create_database; the parent and the flags
// are ignored.
int FakeEnvironment::begin_transaction(Transaction*, Transaction** txnp, uint32_t) {
  *txnp = lib_->make_transaction();
  return 0;
}

// The returned reference points into the calls vector, so callers must finish filling it in before
// anything else is logged, because growth may move the elements.
FakeCall& FakeDatabase::record(const char* op, Transaction* txn, uint32_t flags) {
  FakeCall call;
  call.op = op;
  call.handle = this;
  call.txn = txn;
  call.flags = flags;
  if (ended) lib_->misuse.push_back(std::string(op) + " on an ended database");
  lib_->calls.push_back(call);
  return lib_->calls.back();
}

int FakeDatabase::setter(const char* op, int64_t value) {
  // The value lands in int_arg, even for db.set_flags, whose logged flags stay 0. Narrowing to int
  // turns a large unsigned value negative: 4294967295 is logged as -1.
  record(op, nullptr, 0).int_arg = static_cast<int>(value);
  return lib_->take_failure(op);
}

int FakeDatabase::open(const char* file, const char* database, int type, uint32_t flags, int) {
  FakeCall& call = record("db.open", nullptr, flags);
  call.texts = {text(file), text(database)};
  call.int_arg = type;
  if (int code = lib_->take_failure("db.open")) return code;
  // The reported type comes from the test's open_type, not from the type argument, so a test can
  // decide what an existing file turns out to be.
  db_type = lib_->open_type;
  db_flags = lib_->open_db_flags;
  return 0;
}

int FakeDatabase::close(uint32_t flags) {
  record("db.close", nullptr, flags);
  // Set after record, so the first close is not counted as misuse but a second one is. It is set
  // before the failure is taken because a failing close ends the handle too.
  ended = true;
  return lib_->take_failure("db.close");
}

int FakeDatabase::remove(const char* file, const char* database, uint32_t flags) {
  record("db.remove", nullptr, flags).texts = {text(file), text(database)};
  ended = true;
  return lib_->take_failure("db.remove");
}

int FakeDatabase::rename(const char* file, const char* database, const char* newname, uint32_t flags) {
  record("db.rename", nullptr, flags).texts = {text(file), text(database), text(newname)};
  ended = true;
  return lib_->take_failure("db.rename");
}

int FakeDatabase::sync(uint32_t flags) {
  record("db.sync", nullptr, flags);
  return lib_->take_failure("db.sync");
}

int FakeDatabase::stat(void* statp, void* (*)(size_t), uint32_t flags) {
  record("db.stat", nullptr, flags);
  if (int code = lib_->take_failure("db.stat")) return code;
  // The allocator argument is ignored and plain malloc is used, so the receiver must release the
  // block with free. Counters run from 1 to 20, which makes each position recognisable by its
  // value.
  auto* block = static_cast<uint32_t*>(std::malloc(kStatCounters * sizeof(uint32_t)));
  for (int i = 0; i < kStatCounters; ++i) block[i] = static_cast<uint32_t>(i + 1);
  *static_cast<void**>(statp) = block;
  return 0;
}

int FakeDatabase::get(Transaction* txn, Datum* key, Datum* data, uint32_t flags) {
  FakeCall& call = record("db.get", txn, flags);
  // The records are captured before fill can overwrite their pointer and size, so the log shows
  // what the caller sent.
  call.key = seen(key);
  call.data = seen(data);
  // Returning here leaves the output queue alone; a queued output then goes to the next get or put
  // that succeeds.
  if (int code = lib_->take_failure("db.get")) return code;
  if (auto out = lib_->take_output()) {
    if (out->key) lib_->fill(key, *out->key, &memory_);
    if (out->data) lib_->fill(data, *out->data, &memory_);
  }
  return 0;
}

int FakeDatabase::put(Transaction* txn, Datum* key, Datum* data, uint32_t flags) {
  FakeCall& call = record("db.put", txn, flags);
  call.key = seen(key);
  call.data = seen(data);
  if (int code = lib_->take_failure("db.put")) return code;
  // A put consumes a whole queued output but uses only its key, as when the library assigns a
  // record number; a data part is dropped.
  if (auto out = lib_->take_output()) {
    if (out->key) lib_->fill(key, *out->key, &memory_);
  }
  return 0;
}

int FakeDatabase::del(Transaction* txn, Datum* key, uint32_t flags) {
  record("db.del", txn, flags).key = seen(key);
  return lib_->take_failure("db.del");
}

int FakeDatabase::key_range(Transaction* txn, Datum* key, KeyRange* result, uint32_t flags) {
  record("db.key_range", txn, flags).key = seen(key);
  if (int code = lib_->take_failure("db.key_range")) return code;
  *result = range;
  return 0;
}

int FakeDatabase::cursor(Transaction* txn, Cursor** cursorp, uint32_t flags) {
  record("db.cursor", txn, flags);
  if (int code = lib_->take_failure("db.cursor")) return code;
  *cursorp = lib_->make_cursor(this);
  return 0;
}

int FakeDatabase::join(Cursor** cursors, Cursor** cursorp, uint32_t flags) {
  FakeCall& call = record("db.join", nullptr, flags);
  // The list ends at a null pointer. record has checked the database itself, so only the cursors
  // need checking here.
  for (Cursor** c = cursors; *c != nullptr; ++c) {
    call.cursors.push_back(*c);
    if (static_cast<FakeCursor*>(*c)->ended) lib_->misuse.push_back("db.join over an ended cursor");
  }
  if (int code = lib_->take_failure("db.join")) return code;
  *cursorp = lib_->make_cursor(this);
  return 0;
}

// Not logged, so calling it on an ended database leaves no trace in misuse.
int FakeDatabase::get_type() { return db_type; }

int FakeDatabase::get_byteswapped() {
  record("db.get_byteswapped", nullptr, 0);
  return lib_->byteswapped;
}

FakeCall& FakeCursor::record(const char* op, uint32_t flags) {
  FakeCall call;
  call.op = op;
  call.handle = this;
  call.flags = flags;
  if (ended) lib_->misuse.push_back(std::string(op) + " on an ended cursor");
  lib_->calls.push_back(call);
  return lib_->calls.back();
}

int FakeCursor::close() {
  record("cursor.close", 0);
  ended = true;
  return lib_->take_failure("cursor.close");
}

int FakeCursor::count(uint32_t* countp, uint32_t flags) {
  record("cursor.count", flags);
  if (int code = lib_->take_failure("cursor.count")) return code;
  *countp = count_value;
  return 0;
}

int FakeCursor::del(uint32_t flags) {
  record("cursor.del", flags);
  return lib_->take_failure("cursor.del");
}

// The cast relies on the constructor having put a FakeDatabase in dbc_db. The copy starts out not
// ended and is closed independently of this cursor.
int FakeCursor::dup(Cursor** cursorp, uint32_t flags) {
  record("cursor.dup", flags);
  if (int code = lib_->take_failure("cursor.dup")) return code;
  *cursorp = lib_->make_cursor(static_cast<FakeDatabase*>(dbc_db));
  return 0;
}

int FakeCursor::get(Datum* key, Datum* data, uint32_t flags) {
  FakeCall& call = record("cursor.get", flags);
  call.key = seen(key);
  call.data = seen(data);
  if (int code = lib_->take_failure("cursor.get")) return code;
  if (auto out = lib_->take_output()) {
    if (out->key) lib_->fill(key, *out->key, &memory_);
    if (out->data) lib_->fill(data, *out->data, &memory_);
  }
  return 0;
}

int FakeCursor::put(Datum* key, Datum* data, uint32_t flags) {
  FakeCall& call = record("cursor.put", flags);
  call.key = seen(key);
  call.data = seen(data);
  if (int code = lib_->take_failure("cursor.put")) return code;
  if (auto out = lib_->take_output()) {
    if (out->key) lib_->fill(key, *out->key, &memory_);
  }
  return 0;
}

}  // namespace kestrune::test
