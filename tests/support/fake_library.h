// Test support: a small recording fake of the database library, for tests
// whose point is what reaches the library (flag words, pointers, handles)
// and what the server does with what comes back.
//
// A FakeLibrary owns every handle it makes. A handle that the code under
// test closes (or removes, renames) is marked ended, not freed, so that a
// later use is recorded as a fault (`misuse`) instead of being undefined;
// the FakeLibrary frees everything when it goes. Results are scripted per
// operation name ("db.get", "cursor.close", ...): `fail_next` makes the
// next call of that operation answer a code.
#ifndef KESTRUNE_TESTS_SUPPORT_FAKE_LIBRARY_H
#define KESTRUNE_TESTS_SUPPORT_FAKE_LIBRARY_H

#include <kestrune/store.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

class FakeLibrary;

// A library record as the fake saw it on entry to an operation.
struct SeenDatum {
  const void* data = nullptr;
  std::string bytes;
  uint32_t size = 0;
  uint32_t dlen = 0;
  uint32_t doff = 0;
  uint32_t flags = 0;
};

// One operation that reached the fake.
struct FakeCall {
  std::string op;          // "db.get", "cursor.put", "env.create_database", ...
  const void* handle = nullptr;  // the handle the operation was called on
  const void* txn = nullptr;     // the transaction passed, if the operation takes one
  uint32_t flags = 0;
  std::optional<SeenDatum> key;
  std::optional<SeenDatum> data;
  std::vector<std::string> texts;  // names passed to open/remove/rename ("<null>" for absent)
  std::vector<const void*> cursors;  // the cursors passed to a join
  int int_arg = 0;                 // open's type, a setter's value
};

class FakeEnvironment;
class FakeDatabase;
class FakeCursor;
class FakeTransaction;

// What a get or put leaves in a record. Absent: the record keeps the
// pointer it came with. Present: the fake stores these bytes, in memory it
// allocates with malloc when the record's flag word asks for it (2 or 6),
// and otherwise in memory of the handle's own.
struct Output {
  std::optional<std::string> key;
  std::optional<std::string> data;
};

class FakeLibrary {
 public:
  FakeLibrary();
  ~FakeLibrary();
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  FakeEnvironment* make_environment();
  FakeTransaction* make_transaction();

  // The next call of `op` answers `code` (and, for a creating operation,
  // makes nothing); close-like operations still end the handle.
  void fail_next(const std::string& op, int code) { failures_[op] = code; }
  // What the next get or put operations return (used once each, in order);
  // with none queued they leave every record as it came.
  void queue_output(Output out) { outputs_.push_back(std::move(out)); }

  // Every call in order, and the calls of one operation.
  std::vector<FakeCall> calls;
  std::vector<FakeCall> calls_of(const std::string& op) const;
  // Uses of a handle after it ended (should stay empty).
  std::vector<std::string> misuse;

  // The type code that databases opened from now on report, and the flag
  // word their handles show.
  int open_type = KDB_BTREE;
  uint32_t open_db_flags = 0;
  int byteswapped = 0;

  // Internal: used by the fake handles.
  int take_failure(const std::string& op);
  std::optional<Output> take_output();
  FakeDatabase* make_database(FakeEnvironment* env);
  FakeCursor* make_cursor(FakeDatabase* db);
  // Stores the bytes into the record as the record's flag word asks:
  // malloc'd memory under 2 or 6, otherwise memory the handle keeps.
  void fill(Datum* record, const std::string& bytes, std::string* handle_memory);
  // The buffers fill allocated with malloc, in order (the reply must hand
  // these over without a copy).
  std::vector<const void*> allocated;

 private:
  std::map<std::string, int> failures_;
  std::vector<Output> outputs_;
  std::vector<std::unique_ptr<FakeEnvironment>> envs_;
  std::vector<std::unique_ptr<FakeDatabase>> dbs_;
  std::vector<std::unique_ptr<FakeCursor>> cursors_;
  std::vector<std::unique_ptr<FakeTransaction>> txns_;
};

class FakeEnvironment : public Environment {
 public:
  explicit FakeEnvironment(FakeLibrary* lib) : lib_(lib) {}
  ~FakeEnvironment() override = default;
  int open(const char*, uint32_t, int) override { return 0; }
  int close(uint32_t) override { return 0; }
  int remove(const char*, uint32_t) override { return 0; }
  int set_cachesize(uint32_t, uint32_t, int) override { return 0; }
  int set_map_ceiling(uint64_t) override { return 0; }
  void set_errfile(std::FILE*) override {}
  void set_errpfx(const char*) override {}
  int set_verbose(uint32_t, int) override { return 0; }
  void err(int, const char*, ...) override {}
  int create_database(Database** dbp, uint32_t flags) override;
  int begin_transaction(Transaction*, Transaction** txnp, uint32_t) override;

 private:
  FakeLibrary* lib_;
};

class FakeTransaction : public Transaction {
 public:
  ~FakeTransaction() override = default;
  int commit(uint32_t) override { return 0; }
  int abort() override { return 0; }
};

class FakeDatabase : public Database {
 public:
  FakeDatabase(FakeLibrary* lib, FakeEnvironment* env) : lib_(lib) { db_env = env; }
  ~FakeDatabase() override = default;
  bool ended = false;
  // stat hands out the counters 1, 2, 3, ..., as many as the largest block.
  int open(const char* file, const char* database, int type, uint32_t flags, int mode) override;
  int close(uint32_t flags) override;
  int remove(const char* file, const char* database, uint32_t flags) override;
  int rename(const char* file, const char* database, const char* newname, uint32_t flags) override;
  int sync(uint32_t flags) override;
  int stat(void* statp, void* (*alloc)(size_t), uint32_t flags) override;
  int get(Transaction* txn, Datum* key, Datum* data, uint32_t flags) override;
  int put(Transaction* txn, Datum* key, Datum* data, uint32_t flags) override;
  int del(Transaction* txn, Datum* key, uint32_t flags) override;
  int key_range(Transaction* txn, Datum* key, KeyRange* range, uint32_t flags) override;
  int cursor(Transaction* txn, Cursor** cursorp, uint32_t flags) override;
  int join(Cursor** cursors, Cursor** cursorp, uint32_t flags) override;
  int get_type() override;
  int get_byteswapped() override;
  int set_flags(uint32_t v) override { return setter("db.set_flags", v); }
  int set_lorder(int v) override { return setter("db.set_lorder", v); }
  int set_pagesize(uint32_t v) override { return setter("db.set_pagesize", v); }
  int set_bt_maxkey(uint32_t v) override { return setter("db.set_bt_maxkey", v); }
  int set_bt_minkey(uint32_t v) override { return setter("db.set_bt_minkey", v); }
  int set_h_ffactor(uint32_t v) override { return setter("db.set_h_ffactor", v); }
  int set_h_nelem(uint32_t v) override { return setter("db.set_h_nelem", v); }
  int set_re_delim(int v) override { return setter("db.set_re_delim", v); }
  int set_re_len(uint32_t v) override { return setter("db.set_re_len", v); }
  int set_re_pad(int v) override { return setter("db.set_re_pad", v); }

  // The key range the fake answers.
  KeyRange range{0.25, 0.5, 0.25};

 private:
  int setter(const char* op, int64_t value);
  FakeCall& record(const char* op, Transaction* txn, uint32_t flags);
  FakeLibrary* lib_;
  std::string memory_;  // what records without flag 2 point at
};

class FakeCursor : public Cursor {
 public:
  FakeCursor(FakeLibrary* lib, FakeDatabase* db) : lib_(lib) { dbc_db = db; }
  ~FakeCursor() override = default;
  bool ended = false;
  int close() override;
  int count(uint32_t* countp, uint32_t flags) override;
  int del(uint32_t flags) override;
  int dup(Cursor** cursorp, uint32_t flags) override;
  int get(Datum* key, Datum* data, uint32_t flags) override;
  int put(Datum* key, Datum* data, uint32_t flags) override;
  uint32_t count_value = 3;

 private:
  FakeCall& record(const char* op, uint32_t flags);
  FakeLibrary* lib_;
  std::string memory_;
};

}  // namespace kestrune::test

#endif
