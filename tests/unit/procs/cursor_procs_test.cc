// The cursor procedures against the recording fake: the entries that
// db_cursor, db_join and dbc_dup make, the join's id list, dbc_put's key,
// and the ends of a cursor.
#include <bit>
#include <cerrno>
#include <functional>

#include "procs_fixture.h"

namespace kestrune::test {
namespace {

using CursorProcsTest = ProcsTest;

TEST_F(CursorProcsTest, CursorEntriesHangOffTheirDatabaseAndTimeOutLikeTheEnvironment) {
  int32_t db = open_db();
  handle_entry* txn = make_txn();
  // The clock moves before each creation so that last_active tells which call wrote it: kStart + 9
  // belongs to the cursor and kStart + 20 to its duplicate.
  clock_set_for_test(kStart + 9);
  int32_t cursor = open_cursor(db, txn->id);
  handle_entry* e = handle_find(cursor);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, HANDLE_CURSOR);
  EXPECT_EQ(e->parent, handle_find(db));
  EXPECT_EQ(e->activity_owner, env_entry);
  EXPECT_EQ(e->timeout, kEnvTimeout);
  EXPECT_EQ(e->last_active, kStart + 9);
  // The request carries the transaction's id, and the library must receive the object behind it.
  EXPECT_EQ(lib.calls.back().txn, txn->object);

  // A duplicate has the original's parent, owner and timeout, and outlives it.
  clock_set_for_test(kStart + 20);
  __dbc_dup_msg dup{cursor, KDB_POSITION};
  __dbc_dup_reply* r = __db_dbc_dup_1(&dup);
  ASSERT_EQ(r->status, 0);
  handle_entry* d = handle_find(r->cursor_id);
  ASSERT_NE(d, nullptr);
  // The duplicate hangs off the database and not off the cursor it was copied from. That is why
  // closing the original further down leaves the duplicate's id alive.
  EXPECT_EQ(d->parent, e->parent);
  EXPECT_EQ(d->activity_owner, env_entry);
  EXPECT_EQ(d->timeout, kEnvTimeout);
  EXPECT_EQ(d->last_active, kStart + 20);
  EXPECT_EQ(lib.calls.back().flags, KDB_POSITION);
  // Activity goes to the activity owner, here the environment. The database keeps the kStart + 9
  // it got when the cursor was opened on it.
  EXPECT_EQ(handle_find(db)->last_active, kStart + 9) << "using a cursor does not refresh its database";
  __dbc_close_msg close{cursor};
  EXPECT_EQ(__db_dbc_close_1(&close)->status, 0);
  EXPECT_NE(handle_find(r->cursor_id), nullptr);
}

// A failed creation releases its entry and leaves the reply's cursor_id as
// the previous call of the same procedure left it.
TEST_F(CursorProcsTest, FailedCreationsReleaseTheirEntry) {
  int32_t db = open_db();
  int32_t cursor = open_cursor(db);
  __dbc_dup_msg dup{cursor, 0};
  // This pointer and open_reply are read again after later calls. That works because a procedure
  // answers through the same reply object each time, which is also how an old id can stay visible
  // after a failure.
  __dbc_dup_reply* dup_reply = __db_dbc_dup_1(&dup);
  ASSERT_EQ(dup_reply->status, 0);
  int32_t previous_dup = dup_reply->cursor_id;
  // Counted after both successful creations, so the single comparison at the end covers the four
  // failures together: two from the library, one from an allocation and one from the clock.
  unsigned long entries = handle_count();
  __db_cursor_msg open{db, 0, 0};
  lib.fail_next("db.cursor", EINVAL);
  __db_cursor_reply* open_reply = __db_db_cursor_1(&open);
  EXPECT_EQ(open_reply->status, EINVAL);
  EXPECT_EQ(open_reply->cursor_id, cursor);
  lib.fail_next("cursor.dup", ENOMEM);
  EXPECT_EQ(__db_dbc_dup_1(&dup)->status, ENOMEM);
  // Gives the same ENOMEM as the line above by another route: there the library refused the
  // duplicate, here the call's first allocation fails.
  __os_malloc_fail_at(1);
  EXPECT_EQ(__db_dbc_dup_1(&dup)->status, ENOMEM);
  EXPECT_EQ(dup_reply->cursor_id, previous_dup);
  // A clock reading of -1 makes the creation fail with status -1. No entry can be stamped without
  // a time, so the reply again keeps its old id.
  clock_set_for_test(-1);
  EXPECT_EQ(__db_db_cursor_1(&open)->status, -1);
  EXPECT_EQ(open_reply->cursor_id, cursor);
  clock_set_for_test(kStart);
  EXPECT_EQ(handle_count(), entries);
}

// An id that names nothing, or a live handle of another kind, ends every
// cursor procedure before the library; the handle it names stays, and the
// memory-carrying replies are empty.
TEST_F(CursorProcsTest, IdsOfAnotherKindReachNoLibrary) {
  int32_t db = open_db();
  int32_t cursor = open_cursor(db);
  handle_entry* txn = make_txn();
  Bytes key("k"), data("d");
  // Wraps a procedure as a function from id to status, so that one loop can cross each procedure
  // with each id. The kind marks the one pairing that would be valid and must be skipped.
  struct Proc {
    const char* name;
    uint32_t kind;  // the kind of handle the procedure takes
    std::function<int(int32_t)> call;
  };
  const Proc procs[] = {
      {"dbc_close", HANDLE_CURSOR,
       [](int32_t id) {
         __dbc_close_msg m{id};
         return __db_dbc_close_1(&m)->status;
       }},
      {"dbc_count", HANDLE_CURSOR,
       [](int32_t id) {
         __dbc_count_msg m{id, 0};
         return __db_dbc_count_1(&m)->status;
       }},
      {"dbc_del", HANDLE_CURSOR,
       [](int32_t id) {
         __dbc_del_msg m{id, 0};
         return __db_dbc_del_1(&m)->status;
       }},
      {"dbc_dup", HANDLE_CURSOR,
       [](int32_t id) {
         __dbc_dup_msg m{id, 0};
         return __db_dbc_dup_1(&m)->status;
       }},
      {"dbc_get", HANDLE_CURSOR,
       [&](int32_t id) {
         __dbc_get_reply* r = dbc_get(id, key, data);
         // Checked inside the lambda because only the status leaves it. A refused call must not
         // leave an earlier reply's memory visible here.
         EXPECT_EQ(r->key.key_val, nullptr);
         EXPECT_EQ(r->data.data_val, nullptr);
         return r->status;
       }},
      {"dbc_put", HANDLE_CURSOR,
       [&](int32_t id) {
         __dbc_put_reply* r = dbc_put(id, key, data, 0, 0, KDB_AFTER);
         EXPECT_EQ(r->key.key_val, nullptr);
         return r->status;
       }},
      {"db_join", HANDLE_DB,
       [&](int32_t id) {
         // The list names a live cursor, so a refusal can only come from the database id under
         // test.
         std::string bytes(4, '\0');
         std::memcpy(bytes.data(), &cursor, 4);
         cursor_list_element element{{4, bytes.data()}, nullptr};
         __db_join_msg m{id, &element, 0};
         return __db_db_join_1(&m)->status;
       }},
  };
  struct Id {
    const char* what;
    int32_t id;
    uint32_t kind;
  };
  // The first id lies 1000 above the head of the handle list and names nothing; the others are
  // live. Seven procedures against five ids, less one matching pair each, make 28 refused calls.
  const Id ids[] = {{"unknown", handle_list_head()->id + 1000, 0},
                    {"environment", env_entry->id, HANDLE_ENV},
                    {"transaction", txn->id, HANDLE_TXN},
                    {"database", db, HANDLE_DB},
                    {"cursor", cursor, HANDLE_CURSOR}};
  // Both totals are taken after the setup, whose own opens have already added entries and library
  // calls.
  unsigned long entries = handle_count();
  size_t calls = lib.calls.size();
  for (const Proc& p : procs) {
    for (const Id& id : ids) {
      if (id.kind == p.kind) continue;
      SCOPED_TRACE(std::string(p.name) + " on " + id.what);
      EXPECT_EQ(p.call(id.id), ERR_UNKNOWN_ID);
    }
  }
  EXPECT_EQ(lib.calls.size(), calls);
  EXPECT_EQ(handle_count(), entries);
}

TEST_F(CursorProcsTest, CloseEndsTheEntryEvenWhenTheLibraryFails) {
  int32_t db = open_db();
  int32_t cursor = open_cursor(db);
  lib.fail_next("cursor.close", EINVAL);
  __dbc_close_msg close{cursor};
  // The library's error is passed on, yet the entry is gone: the second close and the count that
  // follows no longer find the id.
  EXPECT_EQ(__db_dbc_close_1(&close)->status, EINVAL);
  EXPECT_EQ(__db_dbc_close_1(&close)->status, ERR_UNKNOWN_ID);
  __dbc_count_msg count{cursor, 0};
  EXPECT_EQ(__db_dbc_count_1(&count)->status, ERR_UNKNOWN_ID);
  // The fake logs the failed close as well, so a count of one proves that the second close stopped
  // before the library.
  EXPECT_EQ(lib.calls_of("cursor.close").size(), 1u);
}

TEST_F(CursorProcsTest, CountIsWrittenOnlyOnSuccess) {
  int32_t cursor = open_cursor(open_db());
  __dbc_count_msg msg{cursor, 0};
  __dbc_count_reply* r = __db_dbc_count_1(&msg);
  ASSERT_EQ(r->status, 0);
  EXPECT_EQ(r->count, 3u);
  lib.fail_next("cursor.count", EINVAL);
  // The fake would now count 9. If the procedure copied the count despite the error, the reply
  // would show 9 and not the 3 left by the first call.
  static_cast<FakeCursor*>(handle_find(cursor)->object)->count_value = 9;
  r = __db_dbc_count_1(&msg);
  EXPECT_EQ(r->status, EINVAL);
  EXPECT_EQ(r->count, 3u);
  __dbc_del_msg del{cursor, 0};
  // KDB_KEYEMPTY has to come back as it is, with no translation into another status.
  lib.fail_next("cursor.del", KDB_KEYEMPTY);
  EXPECT_EQ(__db_dbc_del_1(&del)->status, KDB_KEYEMPTY);
}

// dbc_put returns a key only for an insert before or after the cursor in a
// recno database, pointing at the library's memory as the put left it.
TEST_F(CursorProcsTest, PutReturnsTheRecordNumberOfARecnoInsert) {
  struct Case {
    int type;
    uint32_t flags;
    bool key_returned;
  };
  // The rows vary the database type and the flag. KDB_AFTER with KDB_RMW added shows that the
  // whole flag word has to match: one extra bit and no key is returned.
  const Case cases[] = {
      {KDB_RECNO, KDB_AFTER, true},       {KDB_RECNO, KDB_BEFORE, true},  {KDB_RECNO, KDB_CURRENT, false},
      {KDB_RECNO, KDB_AFTER | KDB_RMW, false}, {KDB_BTREE, KDB_AFTER, false}, {KDB_QUEUE, KDB_BEFORE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " flags " + std::to_string(c.flags));
    int32_t cursor = open_cursor(open_db(c.type));
    Bytes key("request"), data("d");
    // The key needs its explicit length of 4, as a plain C string would stop after the first byte.
    // It is queued for every row, so an empty reply means that the procedure withheld a key the
    // library had produced.
    lib.queue_output(Output{std::string("\x05\0\0\0", 4), std::nullopt});
    __dbc_put_reply* r = dbc_put(cursor, key, data, 0, 0, c.flags);
    ASSERT_EQ(r->status, 0);
    if (c.key_returned) {
      EXPECT_EQ(reply_string(r->key.key_len, r->key.key_val), std::string("\x05\0\0\0", 4));
      // The reply must not point back at the request's own key buffer, which would return
      // "request" and not the record number.
      EXPECT_NE(r->key.key_val, key.val());
      EXPECT_TRUE(lib.allocated.empty()) << "flag word 0: the library keeps the memory";
    } else {
      EXPECT_EQ(r->key.key_val, nullptr);
      EXPECT_EQ(r->key.key_len, 0u);
    }
  }
  int32_t cursor = open_cursor(open_db(KDB_RECNO));
  Bytes key("k"), data("d");
  // Type and flag would otherwise qualify for a returned key, so here the failure alone keeps the
  // reply empty.
  lib.fail_next("cursor.put", KDB_KEYEXIST);
  __dbc_put_reply* r = dbc_put(cursor, key, data, 0, 0, KDB_AFTER);
  EXPECT_EQ(r->status, KDB_KEYEXIST);
  EXPECT_EQ(r->key.key_val, nullptr);
}

// dbc_get's reply is released by the next dbc_get, not by db_get or dbc_put.
TEST_F(CursorProcsTest, GetReplyLivesUntilTheNextCursorGet) {
  int32_t db = open_db();
  int32_t cursor = open_cursor(db);
  Bytes key("k"), data("d");
  lib.queue_output(Output{std::string("key one"), std::string("data one")});
  __dbc_get_reply* r = dbc_get(cursor, key, data, 0, KDB_DBT_PARTIAL);
  ASSERT_EQ(r->status, 0);
  EXPECT_EQ(lib.calls.back().data->flags, 6u);
  // These two calls fetch and store through procedures with replies of their own. The strings from
  // the first dbc_get must still be readable after both.
  db_get(db, key, data);
  dbc_put(cursor, key, data);
  EXPECT_EQ(reply_string(r->key.key_len, r->key.key_val), "key one");
  EXPECT_EQ(reply_string(r->data.data_len, r->data.data_val), "data one");
  lib.fail_next("cursor.get", KDB_NOTFOUND);
  // Even a failing call releases the previous reply, so the pointers must be null and not still
  // lead to "key one".
  r = dbc_get(cursor, key, data);
  EXPECT_EQ(r->status, KDB_NOTFOUND);
  EXPECT_EQ(r->key.key_val, nullptr);
  EXPECT_EQ(r->data.data_val, nullptr);
}

// A join request's list of cursor ids, each four bytes in native order.
class JoinList {
 public:
  void add(int32_t id) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &id, 4);
    // The element becomes eight bytes long, so each join that uses it also checks that only the
    // first four are read as the id.
    add_bytes(bytes + "tail");
  }
  // Takes bytes as they are, so a test can build elements that are too short or empty.
  void add_bytes(const std::string& bytes) { elements_.push_back(std::vector<char>(bytes.begin(), bytes.end())); }
  cursor_list_element* chain() {
    // The nodes get their full number at once, because growing the vector later would move them
    // and break the next pointers. The chain borrows this object's memory: it is valid until the
    // next chain() call and must not outlive the list.
    nodes_.assign(elements_.size(), cursor_list_element{});
    for (size_t i = 0; i < elements_.size(); ++i) {
      nodes_[i].id_bytes.id_bytes_len = static_cast<u_int>(elements_[i].size());
      // An empty element carries length 0 and a null pointer, so a reader that ignores the length
      // fails at once.
      nodes_[i].id_bytes.id_bytes_val = elements_[i].empty() ? nullptr : elements_[i].data();
      nodes_[i].next = i + 1 < elements_.size() ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.empty() ? nullptr : nodes_.data();
  }

 private:
  std::vector<std::vector<char>> elements_;
  std::vector<cursor_list_element> nodes_;
};

class JoinTest : public ProcsTest {
 protected:
  void SetUp() override {
    // The base setup has to come first, since the opens below depend on the fixture. Each listed
    // cursor gets a database of its own, separate from the primary.
    ProcsTest::SetUp();
    primary = open_db();
    c1 = open_cursor(open_db());
    c2 = open_cursor(open_db());
  }
  // The list is taken by reference because the message holds pointers into it for the length of
  // the call.
  __db_join_reply* join(JoinList& list, uint32_t flags = 0) {
    __db_join_msg msg{primary, list.chain(), flags};
    return __db_db_join_1(&msg);
  }
  // Follows the entry without a null check, so the id must be live.
  const void* object(int32_t id) { return handle_find(id)->object; }
  int32_t primary = 0, c1 = 0, c2 = 0;
};

TEST_F(JoinTest, JoinCursorHangsOffThePrimaryAndLeavesItsCursorsUntouched) {
  clock_set_for_test(kStart + 30);
  JoinList list;
  list.add(c1);
  list.add(c2);
  __db_join_reply* r = join(list, KDB_JOIN_NOSORT);
  ASSERT_EQ(r->status, 0);
  FakeCall call = lib.calls_of("db.join").at(0);
  EXPECT_EQ(call.handle, object(primary));
  // Compares order and length as well: the cursors reach the library in the order of the list,
  // with nothing after them.
  EXPECT_EQ(call.cursors, (std::vector<const void*>{object(c1), object(c2)}));
  EXPECT_EQ(call.flags, KDB_JOIN_NOSORT);
  handle_entry* e = handle_find(r->cursor_id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, HANDLE_CURSOR);
  EXPECT_EQ(e->parent, handle_find(primary));
  EXPECT_EQ(e->activity_owner, env_entry);
  EXPECT_EQ(e->timeout, kEnvTimeout);
  EXPECT_EQ(e->last_active, kStart + 30);
  // The cursors were opened at kStart and the join ran at kStart + 30, so an unchanged time shows
  // that looking them up did not count as use.
  EXPECT_EQ(handle_find(c1)->last_active, kStart) << "listed cursors are not touched";
}

TEST_F(JoinTest, AZeroIdEndsTheList) {
  JoinList list;
  list.add(c1);
  // The zero acts as the end of the list. The valid c2 after it is left out, and the two-byte
  // element, which would otherwise be refused with EINVAL, does no harm.
  list.add(0);
  list.add(c2);
  list.add_bytes("ab");  // never read: it follows the end
  ASSERT_EQ(join(list)->status, 0);
  EXPECT_EQ(lib.calls_of("db.join").at(0).cursors, (std::vector<const void*>{object(c1)}));
}

// Lists the join refuses: nothing reaches the library and no entry stays.
TEST_F(JoinTest, RefusedListsLeaveNoEntry) {
  // A closed cursor's id that names nothing (a newer entry stays above it)
  // and the id that the join's own entry gets while it is being made: an
  // entry with no cursor in it yet, which must not end the array early.
  int32_t closed = open_cursor(primary);
  // Without this newer cursor the closed one would have been the newest entry, and the next id
  // handed out would be its id again. The closed and the being-made cases would then test the same
  // number.
  open_cursor(primary);
  __dbc_close_msg close{closed};
  ASSERT_EQ(__db_dbc_close_1(&close)->status, 0);
  // The next entry gets one more than the head's id. Each refused join releases its entry, so this
  // prediction still holds when its case comes up sixth.
  int32_t being_made = handle_list_head()->id + 1;
  ASSERT_EQ(handle_find(being_made), nullptr);
  struct Case {
    const char* what;
    std::vector<std::string> raw;  // elements as bytes
    int status;
  };
  auto id_bytes = [](int32_t id) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &id, 4);
    return s;
  };
  // Two kinds of refusal: an empty list or an element under four bytes is malformed and answers
  // EINVAL, while a readable id that is not a live cursor answers ERR_UNKNOWN_ID, even if the ids
  // around it are good.
  const Case cases[] = {
      {"empty list", {}, EINVAL},
      {"short element", {id_bytes(c1), "abc"}, EINVAL},
      {"empty element", {""}, EINVAL},
      {"unknown id", {id_bytes(c1), id_bytes(c2 + 999)}, ERR_UNKNOWN_ID},
      {"closed cursor", {id_bytes(closed)}, ERR_UNKNOWN_ID},
      {"the join's own entry", {id_bytes(c1), id_bytes(being_made), id_bytes(c2)}, ERR_UNKNOWN_ID},
      {"database id", {id_bytes(primary)}, ERR_UNKNOWN_ID},
      {"environment id", {id_bytes(env_entry->id)}, ERR_UNKNOWN_ID},
  };
  unsigned long entries = handle_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JoinList list;
    for (const std::string& raw : c.raw) list.add_bytes(raw);
    EXPECT_EQ(join(list)->status, c.status);
    EXPECT_EQ(handle_count(), entries);
  }
  EXPECT_TRUE(lib.calls_of("db.join").empty());

  JoinList list;
  list.add(c1);
  // Here the list is valid and only the database id is wrong.
  __db_join_msg unknown_db{primary + 999, list.chain(), 0};
  EXPECT_EQ(__db_db_join_1(&unknown_db)->status, ERR_UNKNOWN_ID);
  // Countdown over the id array, the entry and the cursor array: each
  // failure answers ENOMEM before the library and leaves no entry.
  for (unsigned long n = 1;; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    __os_malloc_fail_at(n);
    __db_join_reply* r = join(list);
    // Read before the next line disarms the countdown. It is false once n exceeds the number of
    // allocations the join makes, and that ends the loop.
    bool fired = __os_malloc_failure_fired();
    __os_malloc_fail_at(0);
    if (!fired) {
      EXPECT_EQ(r->status, 0);
      // Three allocations fail in turn, so the fourth round is the earliest that can succeed. The
      // lower bound leaves room for a join that allocates more.
      EXPECT_GE(n, 4u);
      // The successful join made a real entry. It is closed again so that the entry count still
      // matches in the last check.
      __dbc_close_msg close_join{r->cursor_id};
      EXPECT_EQ(__db_dbc_close_1(&close_join)->status, 0);
      break;
    }
    EXPECT_EQ(r->status, ENOMEM);
    EXPECT_EQ(handle_count(), entries);
    EXPECT_TRUE(lib.calls_of("db.join").empty());
  }
  // At this point the entry already exists when the library refuses, so it has to be taken back
  // out.
  lib.fail_next("db.join", EINVAL);
  EXPECT_EQ(join(list)->status, EINVAL);
  EXPECT_EQ(handle_count(), entries);
}

TEST_F(CursorProcsTest, JoinIdsAreReadInNativeByteOrder) {
  // Ids follow the clock on an empty table: environment 296, database 297,
  // cursor 298.
  handle_table_reset();
  clock_set_for_test(296);
  // The reset dropped the fixture's entries, so env_entry has to be made anew before open_db uses
  // it. It wraps the same environment object.
  env_entry = make_entry(HANDLE_ENV, env, nullptr, nullptr);
  int32_t db = open_db();
  int32_t cursor = open_cursor(db);
  // 298 is 0x12A, two different non-zero bytes. Read in the wrong order on a little-endian
  // machine, 2a 01 00 00 would become 704,708,608, which names nothing.
  ASSERT_EQ(cursor, 298);
  JoinList list;
  if constexpr (std::endian::native == std::endian::little) {
    list.add_bytes(std::string("\x2a\x01\x00\x00", 4));
  } else {
    list.add_bytes(std::string("\x00\x00\x01\x2a", 4));
  }
  __db_join_msg msg{db, list.chain(), 0};
  ASSERT_EQ(__db_db_join_1(&msg)->status, 0);
  EXPECT_EQ(lib.calls_of("db.join").at(0).cursors, (std::vector<const void*>{handle_find(298)->object}));
}

}  // namespace
}  // namespace kestrune::test
