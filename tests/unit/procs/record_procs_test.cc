// The record procedures against the recording fake: which flag words reach
// the library, how result bytes get into a reply (handed over or copied),
// when they are released, and what every failure leaves behind. Leaks and
// double frees are for ASan to find.
#include <cerrno>
#include <functional>
#include <iterator>

#include "procs_fixture.h"

namespace kestrune::test {
namespace {

using RecordFlagsTest = ProcsTest;

// What flag words reach the library for each client flag word, procedure by
// procedure. Bit 4 (partial) is the only client bit read where the library
// allocates results or leaves them in the handle's memory (db_get);
// elsewhere the client's word passes bit for bit.
TEST_F(RecordFlagsTest, FlagWordsReachingTheLibrary) {
  int32_t db = open_db();
  int32_t cursor = open_cursor(db);
  struct Case {
    uint32_t client;
    uint32_t result_word;  // dbc_get keys and data; db_put keys
    uint32_t put_key_word;  // dbc_put keys; db_get keys and data
  };
  const Case cases[] = {
      {0, 2, 0}, {2, 2, 0}, {4, 6, 4}, {16, 2, 0}, {1, 2, 0}, {0x15, 6, 4}, {0xffffffffu, 6, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("client flag word " + std::to_string(c.client));
    Bytes key("k"), data("d");
    lib.calls.clear();

    db_get(db, key, data, c.client, c.client, 0);
    db_put(db, key, data, c.client, c.client, 0);
    dbc_get(cursor, key, data, c.client, c.client);
    dbc_put(cursor, key, data, c.client, c.client);
    __db_del_msg del{db, 0, 3, 1, c.client, {key.len(), key.val()}, 0};
    __db_db_del_1(&del);
    __db_key_range_msg range{db, 0, 3, 1, c.client, {key.len(), key.val()}, 0};
    __db_db_key_range_1(&range);

    ASSERT_EQ(lib.calls.size(), 6u);
    const FakeCall& get = lib.calls[0];
    EXPECT_EQ(get.op, "db.get");
    EXPECT_EQ(get.key->flags, c.put_key_word) << "db_get key";
    EXPECT_EQ(get.data->flags, c.put_key_word) << "db_get data";
    EXPECT_EQ(get.key->dlen, 3u);
    EXPECT_EQ(get.key->doff, 1u);
    EXPECT_EQ(get.data->dlen, 5u);
    EXPECT_EQ(get.data->doff, 2u);
    const FakeCall& put = lib.calls[1];
    EXPECT_EQ(put.key->flags, c.result_word) << "db_put key";
    EXPECT_EQ(put.data->flags, c.client) << "db_put data";
    const FakeCall& cget = lib.calls[2];
    EXPECT_EQ(cget.key->flags, c.result_word) << "dbc_get key";
    EXPECT_EQ(cget.data->flags, c.result_word) << "dbc_get data";
    const FakeCall& cput = lib.calls[3];
    EXPECT_EQ(cput.key->flags, c.put_key_word) << "dbc_put key";
    EXPECT_EQ(cput.data->flags, c.client) << "dbc_put data";
    EXPECT_EQ(lib.calls[4].key->flags, c.client) << "db_del key";
    EXPECT_EQ(lib.calls[5].key->flags, c.client) << "db_key_range key";
    EXPECT_EQ(lib.calls[5].key->dlen, 3u);
    EXPECT_EQ(lib.calls[5].key->doff, 1u);
  }
}

TEST_F(RecordFlagsTest, OperationFlagsAndTransactionPassThrough) {
  int32_t db = open_db();
  handle_entry* txn = make_txn();
  Bytes key("k"), data("d");
  db_get(db, key, data, 0, 0, KDB_SET_RECNO | KDB_RMW, txn->id);
  db_put(db, key, data, 0, 0, KDB_NOOVERWRITE, 0);
  ASSERT_EQ(lib.calls.size(), 4u);  // create_database, open, get, put
  EXPECT_EQ(lib.calls[2].flags, KDB_SET_RECNO | KDB_RMW);
  EXPECT_EQ(lib.calls[2].txn, txn->object);
  EXPECT_EQ(lib.calls[3].flags, KDB_NOOVERWRITE);
  EXPECT_EQ(lib.calls[3].txn, nullptr) << "txn_id 0 gives no transaction";
}

using RecordReplyTest = ProcsTest;

// A db_get reply borrows: the key the request's own bytes, the data the
// handle's memory, nothing allocated or copied. The next call forgets them,
// and a failure after a success answers empty byte arrays, never the
// bytes of the reply before.
TEST_F(RecordReplyTest, GetLendsRequestBytesAndHandleMemory) {
  int32_t db = open_db();
  Bytes key("the key"), data("ignored");
  lib.queue_output(Output{std::nullopt, std::string("library data")});
  __db_get_reply* r = db_get(db, key, data);
  ASSERT_EQ(r->status, 0);
  EXPECT_EQ(reply_string(r->key.key_len, r->key.key_val), "the key");
  EXPECT_EQ(r->key.key_val, key.val()) << "a key left at the request's bytes is lent, not copied";
  EXPECT_EQ(reply_string(r->data.data_len, r->data.data_val), "library data");
  EXPECT_TRUE(lib.allocated.empty()) << "the data stays in the handle's memory";

  lib.queue_output(Output{std::nullopt, std::string("short")});
  r = db_get(db, key, data);
  ASSERT_EQ(r->status, 0);
  EXPECT_EQ(reply_string(r->data.data_len, r->data.data_val), "short") << "nothing of the longer reply before";

  lib.fail_next("db.get", KDB_NOTFOUND);
  r = db_get(db, key, data);
  EXPECT_EQ(r->status, KDB_NOTFOUND);
  EXPECT_EQ(r->key.key_len, 0u);
  EXPECT_EQ(r->key.key_val, nullptr);
  EXPECT_EQ(r->data.data_val, nullptr);

  // An unknown id after a success also releases the earlier reply.
  lib.queue_output(Output{std::string("k2"), std::string("d2")});
  ASSERT_EQ(db_get(db, key, data)->status, 0);
  r = db_get(db + 1000, key, data);
  EXPECT_EQ(r->status, ERR_UNKNOWN_ID);
  EXPECT_EQ(r->key.key_val, nullptr);
  EXPECT_EQ(r->data.data_val, nullptr);
}

// Every memory-carrying reply keeps its buffers until the next call of the
// same procedure, which releases them first whatever it answers; calls of
// the other procedures release none of them. Buffers the library allocated
// are handed over as they are.
TEST_F(RecordReplyTest, ReplyBuffersLiveUntilTheNextCallOfTheSameProcedure) {
  if (!kCanSeeFrees) GTEST_SKIP() << "telling a released buffer needs AddressSanitizer";
  int32_t db = open_db(KDB_RECNO);
  int32_t cursor = open_cursor(db);
  Bytes key("request key"), data("request data");

  lib.queue_output(Output{std::nullopt, std::string("get data")});
  __db_get_reply* get = db_get(db, key, data);
  ASSERT_EQ(get->status, 0);
  std::vector<const void*> get_blocks;  // a db_get reply only borrows

  lib.queue_output(Output{std::string("\x07\0\0\0", 4), std::nullopt});
  __db_put_reply* put = db_put(db, key, data, 0, 0, KDB_APPEND);
  ASSERT_EQ(put->status, 0);
  EXPECT_EQ(put->key.key_val, lib.allocated.back()) << "db_put key handed over";
  std::vector<const void*> put_blocks{put->key.key_val};

  lib.queue_output(Output{std::string("cursor key"), std::string("cursor data")});
  __dbc_get_reply* cget = dbc_get(cursor, key, data);
  ASSERT_EQ(cget->status, 0);
  EXPECT_EQ(cget->key.key_val, lib.allocated[lib.allocated.size() - 2]) << "dbc_get key handed over";
  EXPECT_EQ(cget->data.data_val, lib.allocated.back()) << "dbc_get data handed over";
  std::vector<const void*> cget_blocks{cget->key.key_val, cget->data.data_val};

  __db_stat_msg stat{db, 0};
  __db_stat_reply* st = __db_db_stat_1(&stat);
  ASSERT_EQ(st->status, 0);
  std::vector<const void*> stat_blocks;
  for (const stats_list_element* e = st->stats; e != nullptr; e = e->next) {
    stat_blocks.push_back(e);
    stat_blocks.push_back(e->value.value_val);
  }

  struct Next {
    const char* what;
    std::vector<const void*> held;
    std::function<void()> call;
  };
  const Next next[] = {
      {"db_get", get_blocks, [&] {
         lib.fail_next("db.get", KDB_NOTFOUND);
         db_get(db, key, data);
       }},
      {"db_put", put_blocks, [&] { db_put(db, key, data); }},
      {"dbc_get", cget_blocks, [&] { dbc_get(cursor + 999, key, data); }},
      {"db_stat", stat_blocks, [&] {
         __db_stat_msg unknown{db + 999, 0};
         __db_db_stat_1(&unknown);
       }},
  };
  dbc_put(cursor, key, data);  // its reply never holds memory of the server's
  for (size_t i = 0; i < std::size(next); ++i) {
    next[i].call();
    for (size_t j = 0; j < std::size(next); ++j) {
      for (const void* block : next[j].held) {
        EXPECT_EQ(is_released(block), j <= i) << next[j].what << "'s reply after the next " << next[i].what;
      }
    }
  }
}

// Countdown fault injection over the copies of db_get and dbc_get: for every
// allocation that can fail, the call answers ENOMEM with empty fields and
// releases exactly what it produced (ASan reports a leak or a double free
// otherwise); the request's bytes stay intact.
TEST_F(RecordReplyTest, GetCopyFailuresReleaseWhatTheCallProduced) {
  int32_t db = open_db();
  int32_t cursor = open_cursor(db);
  const std::optional<std::string> none;
  const Output outputs[] = {
      {none, none},                             // both copied
      {none, std::string("lib data")},          // key copied, data handed over
      {std::string("lib key"), none},           // key handed over, data copied
  };
  for (bool through_cursor : {false, true}) {
    for (const Output& out : outputs) {
      for (unsigned long n = 1;; ++n) {
        SCOPED_TRACE(std::string(through_cursor ? "dbc_get" : "db_get") + " failing allocation " +
                     std::to_string(n));
        Bytes key("request key"), data("request data");
        lib.queue_output(out);
        __os_malloc_fail_at(n);
        int status;
        u_int key_len, data_len;
        char *key_val, *data_val;
        if (through_cursor) {
          __dbc_get_reply* r = dbc_get(cursor, key, data);
          status = r->status, key_len = r->key.key_len, key_val = r->key.key_val;
          data_len = r->data.data_len, data_val = r->data.data_val;
        } else {
          __db_get_reply* r = db_get(db, key, data);
          status = r->status, key_len = r->key.key_len, key_val = r->key.key_val;
          data_len = r->data.data_len, data_val = r->data.data_val;
        }
        bool fired = __os_malloc_failure_fired();
        __os_malloc_fail_at(0);
        EXPECT_EQ(std::string(key.buf.begin(), key.buf.end()), "request key");
        EXPECT_EQ(std::string(data.buf.begin(), data.buf.end()), "request data");
        if (!fired) {
          EXPECT_EQ(status, 0);
          EXPECT_EQ(reply_string(key_len, key_val), out.key.value_or("request key"));
          EXPECT_EQ(reply_string(data_len, data_val), out.data.value_or("request data"));
          break;
        }
        EXPECT_EQ(status, ENOMEM);
        EXPECT_EQ(key_val, nullptr);
        EXPECT_EQ(key_len, 0u);
        EXPECT_EQ(data_val, nullptr);
        EXPECT_EQ(data_len, 0u);
      }
    }
  }
}

TEST_F(RecordReplyTest, PutReturnsTheKeyOnlyForAppend) {
  int32_t db = open_db(KDB_RECNO);
  Bytes key(""), data("record");
  uint32_t rec = 7;
  std::string recno(reinterpret_cast<char*>(&rec), sizeof(rec));

  lib.queue_output(Output{recno, std::nullopt});
  __db_put_reply* r = db_put(db, key, data, 0, 0, KDB_APPEND);
  ASSERT_EQ(r->status, 0);
  EXPECT_EQ(reply_string(r->key.key_len, r->key.key_val), recno);
  EXPECT_EQ(r->key.key_val, lib.allocated.back());

  // Any other flag word answers an empty key; a key the library allocated
  // anyway is released, not leaked.
  lib.queue_output(Output{recno, std::nullopt});
  r = db_put(db, key, data, 0, 0, KDB_APPEND | KDB_RMW);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->key.key_val, nullptr);
  EXPECT_EQ(r->key.key_len, 0u);

  // An append that leaves the key at the request's bytes gets a copy; when
  // the copy cannot be made the answer is ENOMEM and nothing is released.
  Bytes given("given");
  r = db_put(db, given, data, 0, 0, KDB_APPEND);
  ASSERT_EQ(r->status, 0);
  EXPECT_NE(r->key.key_val, given.val());
  EXPECT_EQ(reply_string(r->key.key_len, r->key.key_val), "given");
  __os_malloc_fail_at(1);
  r = db_put(db, given, data, 0, 0, KDB_APPEND);
  EXPECT_EQ(r->status, ENOMEM);
  EXPECT_EQ(r->key.key_val, nullptr);

  lib.fail_next("db.put", KDB_KEYEXIST);
  r = db_put(db, given, data, 0, 0, KDB_APPEND);
  EXPECT_EQ(r->status, KDB_KEYEXIST);
  EXPECT_EQ(r->key.key_val, nullptr);
}

TEST_F(RecordReplyTest, KeyRangeAndDelAnswerTheLibrary) {
  int32_t db = open_db();
  Bytes key("k");
  fake_db(db)->range = KeyRange{0.125, 0.25, 0.625};
  __db_key_range_msg range{db, 0, 0, 0, 0, {key.len(), key.val()}, 9};
  __db_key_range_reply* r = __db_db_key_range_1(&range);
  ASSERT_EQ(r->status, 0);
  EXPECT_EQ(r->less, 0.125);
  EXPECT_EQ(r->equal, 0.25);
  EXPECT_EQ(r->greater, 0.625);
  EXPECT_EQ(lib.calls.back().flags, 9u);

  __db_del_msg del{db, 0, 0, 0, 0, {key.len(), key.val()}, 0};
  lib.fail_next("db.del", KDB_NOTFOUND);
  EXPECT_EQ(__db_db_del_1(&del)->status, KDB_NOTFOUND);
  EXPECT_EQ(lib.calls.back().key->bytes, "k");
}

using RecordLookupTest = ProcsTest;

// Ids that name nothing, or a handle of another kind, end the call before
// the library; the handles found before the failing one stay touched.
TEST_F(RecordLookupTest, UnknownIdsReachNoLibrary) {
  int32_t db = open_db();
  handle_entry* txn = make_txn();
  size_t calls = lib.calls.size();
  unsigned long entries = handle_count();
  clock_set_for_test(kStart + 50);
  Bytes key("k"), data("d");
  struct Case {
    const char* what;
    int32_t db_id;
    int32_t txn_id;
  };
  const Case cases[] = {
      {"unknown database", db + 999, 0},
      {"environment as database", env_entry->id, 0},
      {"transaction as database", txn->id, 0},
      {"unknown transaction", db, db + 999},
      {"database as transaction", db, db},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(db_get(c.db_id, key, data, 0, 0, 0, c.txn_id)->status, ERR_UNKNOWN_ID);
    EXPECT_EQ(db_put(c.db_id, key, data, 0, 0, KDB_APPEND, c.txn_id)->status, ERR_UNKNOWN_ID);
    __db_del_msg del{c.db_id, c.txn_id, 0, 0, 0, {key.len(), key.val()}, 0};
    EXPECT_EQ(__db_db_del_1(&del)->status, ERR_UNKNOWN_ID);
    __db_key_range_msg range{c.db_id, c.txn_id, 0, 0, 0, {key.len(), key.val()}, 0};
    EXPECT_EQ(__db_db_key_range_1(&range)->status, ERR_UNKNOWN_ID);
    __db_cursor_msg cursor{c.db_id, c.txn_id, 0};
    EXPECT_EQ(__db_db_cursor_1(&cursor)->status, ERR_UNKNOWN_ID);
  }
  EXPECT_EQ(lib.calls.size(), calls);
  EXPECT_EQ(handle_count(), entries);
  EXPECT_EQ(handle_find(db)->last_active, kStart + 50) << "the database found before the transaction";
  EXPECT_EQ(env_entry->last_active, kStart + 50);
}

}  // namespace
}  // namespace kestrune::test
