// Typed calls of the database, record and cursor procedures over the wire,
// for the end-to-end tests. Each call answers the reply's fields as plain
// values and releases what the client runtime decoded.
#ifndef KESTRUNE_TESTS_INTEGRATION_RECORDS_CURSORS_WIRE_CLIENT_H
#define KESTRUNE_TESTS_INTEGRATION_RECORDS_CURSORS_WIRE_CLIENT_H

#include <gtest/gtest.h>
#include <kestrune/store.h>

#include <cstring>
#include <string>
#include <vector>

#include "rpc_records.h"
#include "server_process.h"

namespace kestrune::test {

// The environment flags every test opens with.
constexpr uint32_t kEnvOpenFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN;

// A reply's status with its key and data as owned copies, so it stays valid after call() has
// released the reply. The bytes are copied whatever the status is, so look at status first. The
// put calls leave data empty.
struct Record {
  int status = 0;
  std::string key;
  std::string data;
};

// The number's four bytes in the host's own order, to be passed as a key: on a little-endian
// machine 1 becomes 01 00 00 00. The zero bytes survive because keys travel with a length.
inline std::string recno_bytes(uint32_t recno) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &recno, 4);
  return s;
}

// A test's end of the wire: each method fills one message, hands it to call() with the two codecs,
// and picks plain values out of the reply in a lambda. A status in the reply is returned for the
// test to judge, while a call that fails in transport is recorded as a test failure by call()
// itself.
class WireClient {
 public:
  bool ok() const { return rpc_.ok(); }

  // One call of a procedure that must reach its entry; the reply is copied
  // out by `read` and released.
  template <typename Msg, typename Reply, typename Read>
  auto call(u_long proc, bool_t (*msg_codec)(XDR*, Msg*), Msg msg, bool_t (*reply_codec)(XDR*, Reply*),
            Read read) {
    // The reply must start zeroed: XDR decoding allocates storage where it finds a null pointer
    // and writes through one that is not null. The zeros also give `read` defined values when
    // nothing was decoded.
    Reply reply{};
    // msg is this function's own copy, but the pointers in it still lead to the caller's strings
    // and list nodes, which have to live until this returns.
    clnt_stat st = rpc_.call(proc, msg_codec, &msg, reply_codec, &reply);
    // This must be EXPECT, since ASSERT returns without a value and cannot be used in a function
    // that answers one. So `read` runs after a failed call too, and a status of 0 may then only be
    // the initial zero.
    EXPECT_EQ(st, RPC_SUCCESS) << "procedure " << proc;
    // This has to come before the release, and what `read` returns must own its bytes: a pointer
    // into the reply would dangle after the next step.
    auto out = read(reply);
    // The codec that decoded the reply also frees it, since it knows which strings and lists hang
    // off it.
    rpc_.release(reply_codec, &reply);
    return out;
  }

  // A status and one id (the creating procedures).
  struct Made {
    int status;
    // An environment, transaction, database or cursor id, according to the call that made it. It
    // is copied even when status is not 0.
    int32_t id;
  };

  Made env_create(uint32_t timeout = 0) {
    return call(DB_PROC_ENV_CREATE, xdr___env_create_msg, __env_create_msg{timeout}, xdr___env_create_reply,
                [](const __env_create_reply& r) { return Made{r.status, r.env_id}; });
  }
  int env_open(int32_t env, const std::string& home, uint32_t flags = kEnvOpenFlags) {
    // The message wants a writable char*, which a const string cannot give. The copy provides one
    // and lives until call() returns; the other methods copy their strings for the same reason.
    std::string h = home;
    return call(DB_PROC_ENV_OPEN, xdr___env_open_msg, __env_open_msg{env, h.data(), flags, 0600},
                xdr___env_open_reply, [](const __env_open_reply& r) { return r.status; });
  }
  int env_close(int32_t env) {
    return call(DB_PROC_ENV_CLOSE, xdr___env_close_msg, __env_close_msg{env, 0}, xdr___env_close_reply,
                [](const __env_close_reply& r) { return r.status; });
  }
  Made txn_begin(int32_t env, int32_t parent = 0) {
    return call(DB_PROC_TXN_BEGIN, xdr___txn_begin_msg, __txn_begin_msg{env, parent, 0}, xdr___txn_begin_reply,
                [](const __txn_begin_reply& r) { return Made{r.status, r.txn_id}; });
  }
  int txn_commit(int32_t txn) {
    return call(DB_PROC_TXN_COMMIT, xdr___txn_commit_msg, __txn_commit_msg{txn, 0}, xdr___txn_commit_reply,
                [](const __txn_commit_reply& r) { return r.status; });
  }
  int txn_abort(int32_t txn) {
    return call(DB_PROC_TXN_ABORT, xdr___txn_abort_msg, __txn_abort_msg{txn}, xdr___txn_abort_reply,
                [](const __txn_abort_reply& r) { return r.status; });
  }

  Made db_create(int32_t env) {
    // The environment's id is the second field here, after a 0.
    return call(DB_PROC_DB_CREATE, xdr___db_create_msg, __db_create_msg{0, env}, xdr___db_create_reply,
                [](const __db_create_reply& r) { return Made{r.status, r.db_id}; });
  }
  struct Opened {
    int status;
    // The type the reply names, which is kept apart from the type asked for.
    int type;
    uint32_t db_flags;
  };
  Opened db_open(int32_t db, const std::string& file, const std::string& sub, int type,
                 uint32_t flags = KDB_CREATE) {
    // An omitted sub still has a valid pointer to its terminating zero, so it travels as an empty
    // string and not as a null pointer, which XDR's string encoding does not accept.
    std::string f = file, s = sub;
    return call(DB_PROC_DB_OPEN, xdr___db_open_msg, __db_open_msg{db, f.data(), s.data(), type, flags, 0600},
                xdr___db_open_reply, [](const __db_open_reply& r) { return Opened{r.status, r.type, r.db_flags}; });
  }
  // db_create, the flags setter when flags is not 0, and db_open: the id.
  int32_t open_db(int32_t env, const std::string& file, int type, uint32_t db_flags = 0) {
    // The steps are checked with EXPECT, so a failure is recorded but the later steps still run
    // and an id is returned regardless.
    Made db = db_create(env);
    EXPECT_EQ(db.status, 0);
    // Flags go in between create and open, so they are in place when the database is opened. With
    // 0 no call is made at all.
    if (db_flags != 0) {
      EXPECT_EQ(set_flags(db.id, db_flags), 0);
    }
    EXPECT_EQ(db_open(db.id, file, "", type).status, 0) << file;
    return db.id;
  }
  int set_flags(int32_t db, uint32_t flags) {
    return call(DB_PROC_DB_FLAGS, xdr___db_flags_msg, __db_flags_msg{db, flags}, xdr___db_flags_reply,
                [](const __db_flags_reply& r) { return r.status; });
  }
  int set_pagesize(int32_t db, uint32_t size) {
    return call(DB_PROC_DB_PAGESIZE, xdr___db_pagesize_msg, __db_pagesize_msg{db, size}, xdr___db_pagesize_reply,
                [](const __db_pagesize_reply& r) { return r.status; });
  }
  int set_re_len(int32_t db, uint32_t len) {
    return call(DB_PROC_DB_RE_LEN, xdr___db_re_len_msg, __db_re_len_msg{db, len}, xdr___db_re_len_reply,
                [](const __db_re_len_reply& r) { return r.status; });
  }
  int db_close(int32_t db) {
    return call(DB_PROC_DB_CLOSE, xdr___db_close_msg, __db_close_msg{db, 0}, xdr___db_close_reply,
                [](const __db_close_reply& r) { return r.status; });
  }
  int db_remove(int32_t db, const std::string& file, const std::string& sub = "") {
    std::string f = file, s = sub;
    return call(DB_PROC_DB_REMOVE, xdr___db_remove_msg, __db_remove_msg{db, f.data(), s.data(), 0},
                xdr___db_remove_reply, [](const __db_remove_reply& r) { return r.status; });
  }
  int db_rename(int32_t db, const std::string& file, const std::string& new_name) {
    // s stays empty, so the rename names no sub-database.
    std::string f = file, s, n = new_name;
    return call(DB_PROC_DB_RENAME, xdr___db_rename_msg, __db_rename_msg{db, f.data(), s.data(), n.data(), 0},
                xdr___db_rename_reply, [](const __db_rename_reply& r) { return r.status; });
  }
  int db_sync(int32_t db) {
    return call(DB_PROC_DB_SYNC, xdr___db_sync_msg, __db_sync_msg{db, 0}, xdr___db_sync_reply,
                [](const __db_sync_reply& r) { return r.status; });
  }
  int db_swapped(int32_t db) {
    return call(DB_PROC_DB_SWAPPED, xdr___db_swapped_msg, __db_swapped_msg{db}, xdr___db_swapped_reply,
                [](const __db_swapped_reply& r) { return r.status; });
  }
  struct Stats {
    int status;
    std::vector<std::string> values;  // each as the bytes that came
  };
  Stats db_stat(int32_t db) {
    return call(DB_PROC_DB_STAT, xdr___db_stat_msg, __db_stat_msg{db, 0}, xdr___db_stat_reply,
                [](const __db_stat_reply& r) {
                  Stats s{r.status, {}};
                  // Values keep the order of the list, and each is copied by its length because it
                  // may contain zero bytes. An empty list gives no values.
                  for (const stats_list_element* e = r.stats; e != nullptr; e = e->next)
                    s.values.emplace_back(e->value.value_val, e->value.value_len);
                  return s;
                });
  }

  Record db_get(int32_t db, int32_t txn, const std::string& key, uint32_t flags = 0) {
    std::string k = key;
    // The fields not assigned below go out as zero.
    __db_get_msg m{};
    m.db_id = db;
    m.txn_id = txn;
    m.key = {static_cast<u_int>(k.size()), k.data()};
    m.flags = flags;
    return call(DB_PROC_DB_GET, xdr___db_get_msg, m, xdr___db_get_reply, [](const __db_get_reply& r) {
      return Record{r.status, std::string(r.key.key_val, r.key.key_len), std::string(r.data.data_val, r.data.data_len)};
    });
  }
  Record db_put(int32_t db, int32_t txn, const std::string& key, const std::string& data, uint32_t flags = 0) {
    std::string k = key, d = data;
    __db_put_msg m{};
    m.db_id = db;
    m.txn_id = txn;
    m.key = {static_cast<u_int>(k.size()), k.data()};
    m.data = {static_cast<u_int>(d.size()), d.data()};
    m.flags = flags;
    return call(DB_PROC_DB_PUT, xdr___db_put_msg, m, xdr___db_put_reply, [](const __db_put_reply& r) {
      // The key is the one in the reply, not the one sent.
      return Record{r.status, std::string(r.key.key_val, r.key.key_len), ""};
    });
  }
  int db_del(int32_t db, int32_t txn, const std::string& key) {
    std::string k = key;
    // The fields are positional: the two ids, three zeros, the key as length and pointer, and a
    // last 0.
    __db_del_msg m{db, txn, 0, 0, 0, {static_cast<u_int>(k.size()), k.data()}, 0};
    return call(DB_PROC_DB_DEL, xdr___db_del_msg, m, xdr___db_del_reply,
                [](const __db_del_reply& r) { return r.status; });
  }
  struct Range {
    int status;
    double less, equal, greater;
  };
  Range db_key_range(int32_t db, const std::string& key) {
    std::string k = key;
    // Same layout as in db_del, but with 0 in the transaction's place.
    __db_key_range_msg m{db, 0, 0, 0, 0, {static_cast<u_int>(k.size()), k.data()}, 0};
    return call(DB_PROC_DB_KEY_RANGE, xdr___db_key_range_msg, m, xdr___db_key_range_reply,
                [](const __db_key_range_reply& r) { return Range{r.status, r.less, r.equal, r.greater}; });
  }

  Made db_cursor(int32_t db, int32_t txn = 0) {
    return call(DB_PROC_DB_CURSOR, xdr___db_cursor_msg, __db_cursor_msg{db, txn, 0}, xdr___db_cursor_reply,
                [](const __db_cursor_reply& r) { return Made{r.status, r.cursor_id}; });
  }
  // Joins the cursors whose ids are listed, each as four native bytes.
  Made db_join(int32_t db, const std::vector<int32_t>& cursors, uint32_t flags = 0) {
    // All strings are built before any pointer to them is taken: push_back may move them, and a
    // string this short usually keeps its bytes inside the object, so data() would change.
    std::vector<std::string> bytes;
    for (int32_t id : cursors) {
      std::string b(4, '\0');
      std::memcpy(b.data(), &id, 4);
      bytes.push_back(b);
    }
    // Sized once and never grown, so the addresses of its elements can serve as links.
    std::vector<cursor_list_element> nodes(bytes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].id_bytes = {4, bytes[i].data()};
      // For ids 7 and 9, the first node points to the second and the second ends the list with
      // null.
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    // With no cursors the list is sent as a null pointer.
    __db_join_msg m{db, nodes.empty() ? nullptr : nodes.data(), flags};
    return call(DB_PROC_DB_JOIN, xdr___db_join_msg, m, xdr___db_join_reply,
                [](const __db_join_reply& r) { return Made{r.status, r.cursor_id}; });
  }
  int dbc_close(int32_t cursor) {
    return call(DB_PROC_DBC_CLOSE, xdr___dbc_close_msg, __dbc_close_msg{cursor}, xdr___dbc_close_reply,
                [](const __dbc_close_reply& r) { return r.status; });
  }
  struct Count {
    int status;
    uint32_t count;
  };
  Count dbc_count(int32_t cursor) {
    return call(DB_PROC_DBC_COUNT, xdr___dbc_count_msg, __dbc_count_msg{cursor, 0}, xdr___dbc_count_reply,
                [](const __dbc_count_reply& r) { return Count{r.status, r.count}; });
  }
  int dbc_del(int32_t cursor) {
    return call(DB_PROC_DBC_DEL, xdr___dbc_del_msg, __dbc_del_msg{cursor, 0}, xdr___dbc_del_reply,
                [](const __dbc_del_reply& r) { return r.status; });
  }
  Made dbc_dup(int32_t cursor, uint32_t flags = KDB_POSITION) {
    return call(DB_PROC_DBC_DUP, xdr___dbc_dup_msg, __dbc_dup_msg{cursor, flags}, xdr___dbc_dup_reply,
                [](const __dbc_dup_reply& r) { return Made{r.status, r.cursor_id}; });
  }
  // Key and data are both sent, empty unless given, and the Record returned holds the reply's own
  // pair. Note that flags come second here but last in dbc_put.
  Record dbc_get(int32_t cursor, uint32_t flags, const std::string& key = "", const std::string& data = "") {
    std::string k = key, d = data;
    __dbc_get_msg m{};
    m.cursor_id = cursor;
    m.key = {static_cast<u_int>(k.size()), k.data()};
    m.data = {static_cast<u_int>(d.size()), d.data()};
    m.flags = flags;
    return call(DB_PROC_DBC_GET, xdr___dbc_get_msg, m, xdr___dbc_get_reply, [](const __dbc_get_reply& r) {
      return Record{r.status, std::string(r.key.key_val, r.key.key_len), std::string(r.data.data_val, r.data.data_len)};
    });
  }
  Record dbc_put(int32_t cursor, const std::string& key, const std::string& data, uint32_t flags) {
    std::string k = key, d = data;
    __dbc_put_msg m{};
    m.cursor_id = cursor;
    m.key = {static_cast<u_int>(k.size()), k.data()};
    m.data = {static_cast<u_int>(d.size()), d.data()};
    m.flags = flags;
    return call(DB_PROC_DBC_PUT, xdr___dbc_put_msg, m, xdr___dbc_put_reply, [](const __dbc_put_reply& r) {
      return Record{r.status, std::string(r.key.key_val, r.key.key_len), ""};
    });
  }

 private:
  // Every call and release goes through this one client, and nothing here locks it, so threads
  // should not share a WireClient.
  RpcClient rpc_;
};

}  // namespace kestrune::test

#endif
