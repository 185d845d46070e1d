// The database handle and setting procedures against the recording fake:
// entries made and released, ids that end with their database, the open
// reply, statistics lists, and settings passed through unchanged.
#include <bit>
#include <cerrno>
#include <functional>

#include "procs_fixture.h"

namespace kestrune::test {
namespace {

using DbProcsTest = ProcsTest;

TEST_F(DbProcsTest, CreateMakesADatabaseEntryUnderItsEnvironment) {
  // Moved past kStart so that the last check can tell a refreshed environment from one that was
  // never touched.
  clock_set_for_test(kStart + 5);
  __db_create_msg msg{0x40, env_entry->id};
  __db_create_reply* r = __db_db_create_1(&msg);
  ASSERT_EQ(r->status, 0);
  handle_entry* e = handle_find(r->db_id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, HANDLE_DB);
  EXPECT_EQ(e->parent, env_entry);
  // The environment is both parent and activity owner: it decides when the database's id ends, and
  // it is the entry whose time is refreshed by use.
  EXPECT_EQ(e->activity_owner, env_entry);
  EXPECT_EQ(e->timeout, 0u) << "a database entry has no timeout";
  EXPECT_EQ(lib.calls_of("env.create_database").at(0).flags, 0x40u);
  EXPECT_EQ(lib.calls_of("env.create_database").at(0).handle, env);
  EXPECT_EQ(env_entry->last_active, kStart + 5);
}

// Every way db_create can fail leaves the table as it was and keeps the
// previous reply's id.
TEST_F(DbProcsTest, CreateFailuresLeaveNoEntry) {
  __db_create_msg ok{0, env_entry->id};
  // This success puts an id into the reply, which the failures below must leave in place. It also
  // supplies a live handle of the wrong kind for a later case.
  int32_t previous = __db_db_create_1(&ok)->db_id;
  unsigned long entries = handle_count();
  // Includes the library call of the successful creation, so it must not be taken any earlier.
  size_t calls = lib.calls.size();

  __db_create_msg unknown{0, env_entry->id + 999};
  EXPECT_EQ(__db_db_create_1(&unknown)->status, ERR_UNKNOWN_ID);
  __db_create_msg wrong_kind{0, previous};
  EXPECT_EQ(__db_db_create_1(&wrong_kind)->status, ERR_UNKNOWN_ID);
  // An allocation failure and a bad clock both stop the creation before the library is asked.
  // Otherwise a database could be created with no entry to reach it by.
  __os_malloc_fail_at(1);
  EXPECT_EQ(__db_db_create_1(&ok)->status, ENOMEM);
  clock_set_for_test(-1);
  EXPECT_EQ(__db_db_create_1(&ok)->status, -1);
  clock_set_for_test(kStart);
  EXPECT_EQ(lib.calls.size(), calls) << "no library call before an entry exists";

  // The one failure that comes after the entry was made, so the entry count below checks that it
  // was removed again.
  lib.fail_next("env.create_database", EINVAL);
  __db_create_reply* r = __db_db_create_1(&ok);
  EXPECT_EQ(r->status, EINVAL);
  EXPECT_EQ(r->db_id, previous);
  EXPECT_EQ(handle_count(), entries);
}

TEST_F(DbProcsTest, OpenPassesNamesAndKeepsPreviousResultOnFailure) {
  __db_create_msg create{0, env_entry->id};
  int32_t db = __db_db_create_1(&create)->db_id;
  // The request asks for KDB_UNKNOWN and the fake answers KDB_HASH, which shows that the reply
  // carries what the library found and not what the client sent.
  lib.open_type = KDB_HASH;
  lib.open_db_flags = KDB_DUPSORT;
  char file[] = "accounts";
  char empty[] = "";
  __db_open_msg open{db, file, empty, KDB_UNKNOWN, KDB_CREATE | KDB_EXCL, 0600};
  __db_open_reply* r = __db_db_open_1(&open);
  ASSERT_EQ(r->status, 0);
  EXPECT_EQ(r->type, KDB_HASH);
  EXPECT_EQ(r->db_flags, KDB_DUPSORT);
  FakeCall call = lib.calls_of("db.open").at(0);
  EXPECT_EQ(call.texts, (std::vector<std::string>{"accounts", "<null>"})) << "an empty name is absent";
  EXPECT_EQ(call.int_arg, KDB_UNKNOWN);
  EXPECT_EQ(call.flags, KDB_CREATE | KDB_EXCL);

  // The fake's type changes before the failing call. If the reply were filled in despite the
  // error, it would show KDB_QUEUE in place of the earlier KDB_HASH.
  lib.open_type = KDB_QUEUE;
  lib.fail_next("db.open", ENOENT);
  r = __db_db_open_1(&open);
  EXPECT_EQ(r->status, ENOENT);
  EXPECT_EQ(r->type, KDB_HASH) << "a failed open writes status alone";
  EXPECT_EQ(r->db_flags, KDB_DUPSORT);
}

// db_close, db_remove and db_rename end the database's id and the ids of
// its cursors, even when the library call fails.
TEST_F(DbProcsTest, EndingADatabaseEndsItsIdsWhateverTheLibraryAnswers) {
  enum class End { kClose, kRemove, kRename };
  for (End how : {End::kClose, End::kRemove, End::kRename}) {
    // Failure 0 queues no error, so the three endings run once with success and once with EINVAL,
    // six rounds in all. Each round needs a new database because the previous one is gone.
    for (int failure : {0, EINVAL}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(how)) + " failure " + std::to_string(failure));
      int32_t db = open_db();
      int32_t c1 = open_cursor(db);
      int32_t c2 = open_cursor(db);
      char file[] = "f";
      char empty[] = "";
      char new_name[] = "g";
      int status = 0;
      switch (how) {
        case End::kClose: {
          if (failure) lib.fail_next("db.close", failure);
          __db_close_msg m{db, 3};
          status = __db_db_close_1(&m)->status;
          EXPECT_EQ(lib.calls.back().flags, 3u);
          break;
        }
        case End::kRemove: {
          if (failure) lib.fail_next("db.remove", failure);
          __db_remove_msg m{db, file, empty, 7};
          status = __db_db_remove_1(&m)->status;
          EXPECT_EQ(lib.calls.back().texts, (std::vector<std::string>{"f", "<null>"}));
          EXPECT_EQ(lib.calls.back().flags, 7u);
          break;
        }
        case End::kRename: {
          if (failure) lib.fail_next("db.rename", failure);
          // The empty name comes first here, while the remove case has it second, so the change
          // from empty to absent is checked in both positions.
          __db_rename_msg m{db, empty, file, new_name, 9};
          status = __db_db_rename_1(&m)->status;
          EXPECT_EQ(lib.calls.back().texts, (std::vector<std::string>{"<null>", "f", "g"}));
          EXPECT_EQ(lib.calls.back().flags, 9u);
          break;
        }
      }
      // The library's answer still reaches the client, although the ids end either way.
      EXPECT_EQ(status, failure);
      EXPECT_EQ(handle_find(db), nullptr);
      EXPECT_EQ(handle_find(c1), nullptr);
      EXPECT_EQ(handle_find(c2), nullptr);
      // Looking up an ended id must fail cleanly in the procedures as well as in handle_find, for
      // the database and for a cursor that went with it.
      __db_sync_msg sync{db, 0};
      EXPECT_EQ(__db_db_sync_1(&sync)->status, ERR_UNKNOWN_ID);
      __dbc_close_msg close{c1};
      EXPECT_EQ(__db_dbc_close_1(&close)->status, ERR_UNKNOWN_ID);
      // Ending a database reaches down to its cursors and never up to its environment.
      EXPECT_NE(handle_find(env_entry->id), nullptr);
    }
  }
}

// Copies the list out of the reply, so the values stay usable after a later db_stat. A null list
// gives an empty vector.
std::vector<uint32_t> stats_of(const __db_stat_reply* r) {
  std::vector<uint32_t> values;
  for (const stats_list_element* e = r->stats; e != nullptr; e = e->next) {
    // A non-fatal check, because googletest's fatal ones can't be used in a function that returns
    // a value.
    EXPECT_EQ(e->value.value_len, 4u);
    uint32_t v;
    std::memcpy(&v, e->value.value_val, 4);
    values.push_back(v);
  }
  return values;
}

TEST_F(DbProcsTest, StatListsAsManyCountersAsTheTypeHas) {
  // The recno type has as many counters as the btree type, and a type that is unknown or zero is
  // listed like a btree too.
  const std::pair<int, size_t> cases[] = {
      {KDB_BTREE, 20}, {KDB_HASH, 17}, {KDB_RECNO, 20}, {KDB_QUEUE, 13}, {KDB_UNKNOWN, 20}, {0, 20}};
  for (auto [type, count] : cases) {
    SCOPED_TRACE("type " + std::to_string(type));
    int32_t db = open_db(type);
    __db_stat_msg msg{db, 0x20};
    __db_stat_reply* r = __db_db_stat_1(&msg);
    ASSERT_EQ(r->status, 0);
    std::vector<uint32_t> values = stats_of(r);
    ASSERT_EQ(values.size(), count);
    // The fake numbers its counters from 1, so a hash database must give 1 to 17 in order. A
    // skipped or swapped counter would show at its position.
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(values[i], i + 1);
    EXPECT_EQ(lib.calls.back().flags, 0x20u);
  }
  // The bytes travel in the server's own order: 1 is 01 00 00 00 here.
  __db_stat_msg msg{open_db(), 0};
  // Points into the reply's own memory, so it has to be read before another db_stat call replaces
  // the list.
  const char* first = __db_db_stat_1(&msg)->stats->value.value_val;
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(std::string(first, 4), std::string("\x01\x00\x00\x00", 4));
  } else {
    EXPECT_EQ(std::string(first, 4), std::string("\x00\x00\x00\x01", 4));
  }
}

TEST_F(DbProcsTest, StatFailuresAnswerAnEmptyList) {
  int32_t db = open_db(KDB_HASH);
  __db_stat_msg msg{db, 0};
  // Leaves a filled list in the reply, so the null checks after the failures prove that it was
  // cleared and not just never set.
  ASSERT_EQ(__db_db_stat_1(&msg)->status, 0);
  lib.fail_next("db.stat", EINVAL);
  __db_stat_reply* r = __db_db_stat_1(&msg);
  EXPECT_EQ(r->status, EINVAL);
  EXPECT_EQ(r->stats, nullptr);

  // Countdown over the list's 34 allocations: each failure answers ENOMEM
  // with an empty list and nothing left allocated (the block included).
  for (unsigned long n = 1;; ++n) {
    // A hash database has 17 counters at two allocations each, which makes 34. A failure near the
    // end, say the 33rd, has to undo a list that is almost complete.
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    __os_malloc_fail_at(n);
    r = __db_db_stat_1(&msg);
    bool fired = __os_malloc_failure_fired();
    __os_malloc_fail_at(0);
    if (!fired) {
      EXPECT_EQ(r->status, 0);
      EXPECT_EQ(stats_of(r).size(), 17u);
      // Round 35 is the first in which nothing fails. The exact number means that any change in
      // how the list is allocated shows up here.
      EXPECT_EQ(n, 35u);
      break;
    }
    EXPECT_EQ(r->status, ENOMEM);
    EXPECT_EQ(r->stats, nullptr);
  }
  __db_stat_msg unknown{db + 999, 0};
  r = __db_db_stat_1(&unknown);
  EXPECT_EQ(r->status, ERR_UNKNOWN_ID);
  EXPECT_EQ(r->stats, nullptr);
}

// A stat that answers success without handing out a block is a failure of
// its own, never a read through a null block.
TEST_F(DbProcsTest, StatWithoutABlockAnswersEinval) {
  struct BlocklessStat : FakeDatabase {
    using FakeDatabase::FakeDatabase;
    // Answers 0 but stores a null block, so a caller that trusts the status alone would read its
    // counters through a null pointer.
    int stat(void* statp, void* (*)(size_t), uint32_t) override {
      *static_cast<void**>(statp) = nullptr;
      return 0;
    }
  };
  BlocklessStat blockless(&lib, env);
  // The entry is made directly because db_create would wrap a database of the library's choosing,
  // not this one.
  handle_entry* entry = make_entry(HANDLE_DB, &blockless, env_entry, env_entry);
  __db_stat_msg ok{open_db(), 0};
  // An ordinary database is read first so that the reply holds a list, which the blockless answer
  // then has to clear.
  ASSERT_EQ(__db_db_stat_1(&ok)->status, 0);
  __db_stat_msg msg{entry->id, 0};
  __db_stat_reply* r = __db_db_stat_1(&msg);
  EXPECT_EQ(r->status, EINVAL);
  EXPECT_EQ(r->stats, nullptr);
}

// An id that names nothing, or a live handle of another kind, ends every
// database handle procedure before the library, and the handle it names
// stays: db_close on an environment's id must not end the environment.
TEST_F(DbProcsTest, IdsOfAnotherKindReachNoLibrary) {
  int32_t db = open_db();
  int32_t cursor = open_cursor(db);
  handle_entry* txn = make_txn();
  char file[] = "f";
  char sub[] = "s";
  // Unlike a mixed table of procedures, each of these takes a database. The ids below leave that
  // kind out, so no pairing needs to be skipped.
  struct Proc {
    const char* name;
    std::function<int(int32_t)> call;
  };
  const Proc procs[] = {
      {"db_open",
       [&](int32_t id) {
         __db_open_msg m{id, file, sub, KDB_BTREE, KDB_CREATE, 0600};
         return __db_db_open_1(&m)->status;
       }},
      {"db_close",
       [](int32_t id) {
         __db_close_msg m{id, 0};
         return __db_db_close_1(&m)->status;
       }},
      {"db_remove",
       [&](int32_t id) {
         __db_remove_msg m{id, file, sub, 0};
         return __db_db_remove_1(&m)->status;
       }},
      {"db_rename",
       [&](int32_t id) {
         __db_rename_msg m{id, file, sub, file, 0};
         return __db_db_rename_1(&m)->status;
       }},
      {"db_stat",
       [](int32_t id) {
         __db_stat_msg m{id, 0};
         __db_stat_reply* r = __db_db_stat_1(&m);
         // Checked here because only the status leaves the lambda: a refused statistics call must
         // also answer with an empty list.
         EXPECT_EQ(r->stats, nullptr);
         return r->status;
       }},
      {"db_swapped",
       [](int32_t id) {
         __db_swapped_msg m{id};
         return __db_db_swapped_1(&m)->status;
       }},
      {"db_sync",
       [](int32_t id) {
         __db_sync_msg m{id, 0};
         return __db_db_sync_1(&m)->status;
       }},
  };
  // Seven procedures against these four ids make 28 refusals. The three that end a handle matter
  // most, as they must check the kind before they release anything.
  const std::pair<const char*, int32_t> ids[] = {
      {"unknown", handle_list_head()->id + 1000}, {"environment", env_entry->id}, {"transaction", txn->id},
      {"cursor", cursor}};
  unsigned long entries = handle_count();
  size_t calls = lib.calls.size();
  for (const Proc& p : procs) {
    for (auto [what, id] : ids) {
      SCOPED_TRACE(std::string(p.name) + " on " + what);
      EXPECT_EQ(p.call(id), ERR_UNKNOWN_ID);
    }
  }
  EXPECT_EQ(lib.calls.size(), calls);
  EXPECT_EQ(handle_count(), entries);
  // By now the cursor's id has gone through close, remove and rename, so finding it proves that
  // none of them released it.
  EXPECT_NE(handle_find(cursor), nullptr);
}

TEST_F(DbProcsTest, SwappedAndSyncAnswerTheLibrary) {
  int32_t db = open_db();
  // For this procedure a positive status is the answer itself: 1 says that the database is
  // byte-swapped. An unknown id still answers with an error in the same field.
  lib.byteswapped = 1;
  __db_swapped_msg swapped{db};
  EXPECT_EQ(__db_db_swapped_1(&swapped)->status, 1);
  __db_swapped_msg unknown{db + 999};
  EXPECT_EQ(__db_db_swapped_1(&unknown)->status, ERR_UNKNOWN_ID);
  __db_sync_msg sync{db, 5};
  lib.fail_next("db.sync", EIO);
  EXPECT_EQ(__db_db_sync_1(&sync)->status, EIO);
  // The fake records the call even when it is told to fail, so the flags can be checked after the
  // error.
  EXPECT_EQ(lib.calls.back().flags, 5u);
}

// The ten setters: the value reaches the library unchanged, the answer is
// the library's, an unknown id reaches nothing, and a success refreshes the
// database's entry and its environment's.
TEST_F(DbProcsTest, SettingsPassTheirValueThrough) {
  using Call = int (*)(int32_t db_id, uint32_t value);
  // One setter: op names the library call, both for queuing a failure and for checking the log,
  // and call sends one value through the procedure.
  struct Case {
    const char* op;
    Call call;
  };
// Builds three names from two arguments. SETTING_CASE(db_bt_maxkey, bt_maxkey) gives the op
// "db.set_bt_maxkey", the message __db_bt_maxkey_msg and the procedure __db_db_bt_maxkey_1. The
// lambda must not capture anything, or it would not convert to the plain function pointer in Case.
#define SETTING_CASE(name, field)                                               \
  Case {                                                                        \
    "db.set_" #field, [](int32_t id, uint32_t v) {                              \
      __##name##_msg m{id, v};                                                  \
      return __db_##name##_1(&m)->status;                                       \
    }                                                                           \
  }
  const Case cases[] = {
      SETTING_CASE(db_bt_maxkey, bt_maxkey), SETTING_CASE(db_bt_minkey, bt_minkey),
      SETTING_CASE(db_flags, flags),         SETTING_CASE(db_h_ffactor, h_ffactor),
      SETTING_CASE(db_h_nelem, h_nelem),     SETTING_CASE(db_lorder, lorder),
      SETTING_CASE(db_pagesize, pagesize),   SETTING_CASE(db_re_delim, re_delim),
      SETTING_CASE(db_re_len, re_len),       SETTING_CASE(db_re_pad, re_pad),
  };
#undef SETTING_CASE
  __db_create_msg create{0, env_entry->id};
  int32_t db = __db_db_create_1(&create)->db_id;
  // Goes up by one before each successful call. Matching times can then only come from that very
  // call and not from an earlier one.
  int64_t now = kStart;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Zero, an ordinary value and all bits set: none of them is refused, clamped or treated as
    // absent before the library sees it.
    for (uint32_t value : {0u, 4096u, 0xffffffffu}) {
      clock_set_for_test(++now);
      EXPECT_EQ(c.call(db, value), 0);
      FakeCall call = lib.calls.back();
      EXPECT_EQ(call.op, c.op);
      // Cast to unsigned 32 bits before comparing, so all ones held as -1 still equals 0xffffffff.
      EXPECT_EQ(static_cast<uint32_t>(call.int_arg), value);
      EXPECT_EQ(handle_find(db)->last_active, now);
      EXPECT_EQ(env_entry->last_active, now);
    }
    lib.fail_next(c.op, EINVAL);
    EXPECT_EQ(c.call(db, 1), EINVAL);
    // Counted after the failed setting, which did reach the library. The two calls below, with an
    // id that names nothing and with an environment's id, must not add to it.
    size_t calls = lib.calls.size();
    EXPECT_EQ(c.call(db + 999, 1), ERR_UNKNOWN_ID);
    EXPECT_EQ(c.call(env_entry->id, 1), ERR_UNKNOWN_ID);
    EXPECT_EQ(lib.calls.size(), calls);
  }
}

}  // namespace
}  // namespace kestrune::test
