// A handle table with one environment entry over the recording fake, and
// shorthands that call the procedure entries as the dispatcher does.
#ifndef KESTRUNE_TESTS_UNIT_PROCS_PROCS_FIXTURE_H
#define KESTRUNE_TESTS_UNIT_PROCS_PROCS_FIXTURE_H

#include <gtest/gtest.h>
#include <kestrune/internal/test_hooks.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "fake_library.h"
#include "handles/handle_table.h"
#include "platform/clock.h"
#include "procs/entries.h"

namespace kestrune::test {

// Gives procedure tests an emptied handle table, a fixed clock and a fake library that records
// calls. The environment and transactions are put straight into the table, while databases and
// cursors are opened through the procedures and known by the ids in their replies. The record
// helpers fill a message from Bytes buffers and return the procedure's own reply, to be read
// before the same procedure is called again.
constexpr int64_t kStart = 1'000'000;
constexpr uint32_t kEnvTimeout = 77;

// Request bytes that live in a buffer of their own, as decoded ones do.
struct Bytes {
  explicit Bytes(const std::string& s) : buf(s.begin(), s.end()) {}
  // An empty record becomes a null pointer with length zero, whatever data() would give for an
  // empty vector. The pointer holds only while this object lives and buf is not resized.
  char* val() { return buf.empty() ? nullptr : buf.data(); }
  u_int len() const { return static_cast<u_int>(buf.size()); }
  std::vector<char> buf;
};

// Builds from the length, so zero bytes inside a binary record number are kept.
inline std::string reply_string(u_int len, const char* val) { return val == nullptr ? "" : std::string(val, len); }

// Whether AddressSanitizer tracks frees, so that a test can tell that a
// reply's buffer has been released (its memory is poisoned once freed).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanSeeFrees = true;
inline bool is_released(const void* p) { return __asan_address_is_poisoned(p) != 0; }
#else
constexpr bool kCanSeeFrees = false;
// Constantly false without AddressSanitizer, so a test must check kCanSeeFrees before relying on
// it.
inline bool is_released(const void*) { return false; }
#endif

class ProcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_table_reset();
    clock_set_for_test(kStart);
    env = lib.make_environment();
    env_entry = make_entry(HANDLE_ENV, env, nullptr, nullptr);
    env_entry->timeout = kEnvTimeout;
  }
  void TearDown() override {
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(lib.misuse.empty()) << lib.misuse.front();
    __os_malloc_fail_at(0);
    // Entries point at objects made by lib, a member destroyed after TearDown, so the table is
    // emptied while lib still exists.
    handle_table_reset();
    clock_use_system();
  }

  handle_entry* make_entry(uint32_t kind, void* object, handle_entry* parent, handle_entry* owner) {
    int status = 0;
    handle_entry* e = handle_new(&status);
    e->kind = kind;
    e->object = object;
    e->parent = parent;
    e->activity_owner = owner;
    return e;
  }
  // Adds nothing to lib.calls, unlike open_db, which leaves a create and an open call there.
  handle_entry* make_txn() { return make_entry(HANDLE_TXN, lib.make_transaction(), env_entry, env_entry); }

  // A database handle made by db_create and opened as `type`.
  int32_t open_db(int type = KDB_BTREE) {
    __db_create_msg create{0, env_entry->id};
    __db_create_reply* r = __db_db_create_1(&create);
    EXPECT_EQ(r->status, 0);
    lib.open_type = type;
    char file[] = "f";
    char sub[] = "";
    __db_open_msg open{r->db_id, file, sub, type, KDB_CREATE, 0644};
    EXPECT_EQ(__db_db_open_1(&open)->status, 0);
    return r->db_id;
  }
  int32_t open_cursor(int32_t db_id, int32_t txn_id = 0) {
    __db_cursor_msg msg{db_id, txn_id, 0};
    __db_cursor_reply* r = __db_db_cursor_1(&msg);
    EXPECT_EQ(r->status, 0);
    return r->cursor_id;
  }
  // The id must name a live database entry, because neither a failed lookup nor the kind is
  // checked before the cast.
  FakeDatabase* fake_db(int32_t db_id) { return static_cast<FakeDatabase*>(handle_find(db_id)->object); }

  // Shorthands for the record procedures.
  template <typename Msg>
  static void set_records(Msg& m, Bytes& key, Bytes& data, uint32_t key_flags, uint32_t data_flags) {
    // Only pointers to the bytes are stored, so key and data must outlive the procedure call.
    m.key_flags = key_flags;
    m.key.key_len = key.len();
    m.key.key_val = key.val();
    m.data_flags = data_flags;
    m.data.data_len = data.len();
    m.data.data_val = data.val();
  }
  __db_get_reply* db_get(int32_t db_id, Bytes& key, Bytes& data, uint32_t key_flags = 0, uint32_t data_flags = 0,
                         uint32_t flags = 0, int32_t txn_id = 0) {
    __db_get_msg m{};
    m.db_id = db_id;
    m.txn_id = txn_id;
    // Four different values, so a mix-up of length and offset, or of key and data, shows in the
    // recorded call.
    m.key_dlen = 3;
    m.key_doff = 1;
    m.data_dlen = 5;
    m.data_doff = 2;
    set_records(m, key, data, key_flags, data_flags);
    m.flags = flags;
    return __db_db_get_1(&m);
  }
  __db_put_reply* db_put(int32_t db_id, Bytes& key, Bytes& data, uint32_t key_flags = 0, uint32_t data_flags = 0,
                         uint32_t flags = 0, int32_t txn_id = 0) {
    __db_put_msg m{};
    m.db_id = db_id;
    m.txn_id = txn_id;
    set_records(m, key, data, key_flags, data_flags);
    m.flags = flags;
    return __db_db_put_1(&m);
  }
  __dbc_get_reply* dbc_get(int32_t cursor_id, Bytes& key, Bytes& data, uint32_t key_flags = 0,
                           uint32_t data_flags = 0, uint32_t flags = KDB_NEXT) {
    __dbc_get_msg m{};
    m.cursor_id = cursor_id;
    set_records(m, key, data, key_flags, data_flags);
    m.flags = flags;
    return __db_dbc_get_1(&m);
  }
  __dbc_put_reply* dbc_put(int32_t cursor_id, Bytes& key, Bytes& data, uint32_t key_flags = 0,
                           uint32_t data_flags = 0, uint32_t flags = KDB_KEYLAST) {
    __dbc_put_msg m{};
    m.cursor_id = cursor_id;
    set_records(m, key, data, key_flags, data_flags);
    m.flags = flags;
    return __db_dbc_put_1(&m);
  }

  FakeLibrary lib;
  FakeEnvironment* env = nullptr;
  handle_entry* env_entry = nullptr;
};

}  // namespace kestrune::test

#endif
