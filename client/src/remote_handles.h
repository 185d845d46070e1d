// The store's classes implemented over one connection to a server. Each
// object holds the server's id for its handle.
//
// Ownership mirrors the embedded library: an environment owns its
// databases, a database its cursors; closing the owner frees them. A
// transaction may outlive its environment (it is then dead on the server,
// which answers EINVAL until it is committed or aborted); transactions keep
// the connection alive for that.
#ifndef KESTRUNE_CLIENT_REMOTE_HANDLES_H
#define KESTRUNE_CLIENT_REMOTE_HANDLES_H

#include <kestrune/store.h>

#include <cstdio>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "datum_io.h"
#include "kestrune/batch.h"
#include "kestrune/rpc_calls.h"

namespace kestrune::remote {

class RemoteDatabase;
class RemoteTransaction;
class RemoteCursor;
struct GetShape;

// Inserts into a handle set, answering false instead of throwing when
// memory runs out: no exception may leave the library.
template <typename Set, typename T>
bool insert_nothrow(Set* set, T value) {
  try {
    set->insert(value);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

class RemoteEnvironment final : public Environment {
 public:
  // replica_set: made on the leader of RemoteOptions::hosts, so that a
  // commit whose connection fails in flight answers
  // KDB_CLIENT_OUTCOME_UNKNOWN (commit_outcome).
  RemoteEnvironment(std::shared_ptr<rpc::Connection> conn, int env_id, bool replica_set);

  int open(const char* home, uint32_t flags, int mode) override;
  int close(uint32_t flags) override;
  int remove(const char* home, uint32_t flags) override;
  int set_cachesize(uint32_t gbytes, uint32_t bytes, int ncache) override;
  // EINVAL: a remote home's ceiling is the server operator's (--map-ceiling).
  int set_map_ceiling(uint64_t) override { return EINVAL; }
  void set_errfile(std::FILE* errfile) override { errfile_ = errfile; }
  void set_errpfx(const char* prefix) override { errpfx_ = prefix == nullptr ? "" : prefix; }
  int set_verbose(uint32_t which, int onoff) override;
  void err(int error, const char* fmt, ...) override;
  int create_database(Database** dbp, uint32_t flags) override;
  int begin_transaction(Transaction* parent, Transaction** txnp, uint32_t flags) override;

  int id() const { return id_; }
  bool replica_set() const { return replica_set_; }
  rpc::Connection& conn() { return *conn_; }
  const std::shared_ptr<rpc::Connection>& shared_conn() const { return conn_; }
  void forget(RemoteDatabase* db) { dbs_.erase(db); }
  void forget(RemoteTransaction* txn) { txns_.erase(txn); }

  // The server's id for txn, which must be null (0) or a transaction of this
  // connection. Answers 0 or EINVAL.
  int txn_id_of(Transaction* txn, int* id) const;

 private:
  ~RemoteEnvironment() override;
  // Frees the databases (and their cursors), detaches the transactions and
  // frees this handle.
  void end();

  std::shared_ptr<rpc::Connection> conn_;
  int id_;
  bool replica_set_;
  std::FILE* errfile_ = stderr;
  std::string errpfx_;
  std::set<RemoteDatabase*> dbs_;
  std::set<RemoteTransaction*> txns_;
};

class RemoteTransaction final : public Transaction {
 public:
  RemoteTransaction(RemoteEnvironment* env, RemoteTransaction* parent, int id);

  int commit(uint32_t flags) override;
  int abort() override;

  int id() const { return id_; }
  const rpc::Connection* conn() const { return conn_.get(); }
  // The environment went: the handle stays until it is committed or aborted.
  void detach() { env_ = nullptr; }
  // Records this transaction in its parent's, so that the parent's end
  // ends it too; false when memory ran out.
  bool attach_to_parent();
  // Frees a handle that was never handed out (its environment could not
  // record it), telling the server nothing.
  void discard() { end(); }

 private:
  ~RemoteTransaction() override = default;
  // Frees this transaction and every transaction nested in it.
  void end();

  std::shared_ptr<rpc::Connection> conn_;
  RemoteEnvironment* env_;
  RemoteTransaction* parent_;
  std::set<RemoteTransaction*> children_;
  int id_;
  bool replica_set_;  // its environment's, kept for after the environment goes
};

class RemoteDatabase final : public Database {
 public:
  RemoteDatabase(RemoteEnvironment* env, int id);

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
  int get_type() override { return db_type; }
  int get_byteswapped() override;
  int set_flags(uint32_t flags) override;
  int set_lorder(int lorder) override;
  int set_pagesize(uint32_t pagesize) override;
  int set_bt_maxkey(uint32_t maxkey) override;
  int set_bt_minkey(uint32_t minkey) override;
  int set_h_ffactor(uint32_t ffactor) override;
  int set_h_nelem(uint32_t nelem) override;
  int set_re_delim(int delim) override;
  int set_re_pad(int pad) override;
  int set_re_len(uint32_t len) override;

  RemoteEnvironment* env() { return env_; }
  rpc::Connection& conn() { return env_->conn(); }
  // Whether the open asked for KDB_RDONLY: writes then answer EACCES
  // before any check of their items.
  bool read_only() const { return read_only_; }
  void forget(RemoteCursor* c) { cursors_.erase(c); }
  // Makes the local handle for a cursor the server made on this database
  // (a join cursor when join is set), standing where positioned says.
  // Answers 0 or ENOMEM.
  int adopt_cursor(int cursor_id, Cursor** cursorp, bool join = false, bool positioned = false);
  // Called by the environment as it ends: frees this handle and its cursors.
  void end();
  // The batch forms of put and get (see <kestrune/batch.h>), on calls sent
  // back to back; the batch's own refusals are checked by the caller.
  void put_many(Transaction* txn, BatchRecord* records, size_t n, uint32_t flags);
  void get_many(Transaction* txn, BatchRecord* records, size_t n, uint32_t flags);

 private:
  ~RemoteDatabase() override;
  // The checks of put and get before anything is sent, and the request they
  // send: 0 with *msg filled, or the refusal.
  int prepare_put(Transaction* txn, Datum* key, Datum* data, uint32_t flags, __db_put_msg* msg);
  int prepare_get(Transaction* txn, Datum* key, Datum* data, uint32_t flags, __db_get_msg* msg, GetShape* shape);
  // Ends the handle as close, remove and rename do, answering rc.
  int finish(int rc);
  // EINVAL when an item fails check_item, unless the write goes to a
  // read-only database, whose EACCES the server answers first.
  int refuse_items(const Datum* key, const Datum* data, bool write) const;
  // A KDB_CONSUME whose result may not fit the caller's memory: run in a
  // transaction of its own (nested in the caller's), committed when the
  // result fits and aborted when it does not, so a misfit consumes nothing.
  int consume_guarded(__db_get_msg* msg, Datum* key, Datum* data, const GetShape& shape);
  // The length of data's result for a consume: the queue's record length
  // (asked of the server once, then kept: it is fixed when the queue is
  // made), cut by data's partial window; UINT32_MAX when it cannot be had.
  uint32_t queue_result_length(const Datum* data);

  RemoteEnvironment* env_;
  int id_;
  bool read_only_ = false;
  uint32_t queue_re_len_ = 0;  // 0: not yet asked
  std::set<RemoteCursor*> cursors_;
  HandleBytes key_buf_;
  HandleBytes data_buf_;
};

class RemoteCursor final : public Cursor {
 public:
  RemoteCursor(RemoteDatabase* db, int id);

  int close() override;
  int count(uint32_t* countp, uint32_t flags) override;
  int del(uint32_t flags) override;
  int dup(Cursor** cursorp, uint32_t flags) override;
  int get(Datum* key, Datum* data, uint32_t flags) override;
  int put(Datum* key, Datum* data, uint32_t flags) override;

  int id() const { return id_; }
  RemoteDatabase* db() { return db_; }
  // The batch form of get (see cursor_get_many in <kestrune/batch.h>);
  // answers the status it stopped at, or 0.
  int get_many(BatchRecord* records, size_t n, uint32_t flags, size_t* got);
  // Called by the database as it ends: frees this handle alone.
  void end_quietly() { delete this; }

 private:
  friend class RemoteDatabase;
  ~RemoteCursor() override = default;
  // A moving get whose result may not fit the caller's memory: run on a
  // copy standing where this cursor stands, which becomes this cursor when
  // the result fits and is dropped when it does not, so a misfit leaves the
  // cursor where it stood.
  int get_through_copy(__dbc_get_msg* msg, Datum* key, Datum* data, const GetShape& shape);
  // A join cursor's get. The server's join moves on as soon as it has found
  // a result, before this side knows whether the result fits the caller's
  // memory; a result that does not fit is held here and handed out by the
  // next get asking for it in the same shape, so a misfit leaves the join
  // where it stood, as the embedded join does. One case differs: an item
  // held by a KDB_JOIN_ITEM get that the next get wants with its primary
  // record; that get asks the server, and the held item is not seen again.
  int join_get(__dbc_get_msg* msg, Datum* key, Datum* data, uint32_t op);

  // What a join get received but could not place, and the shape it was
  // asked in (operation and partial windows); empty when held is false.
  struct HeldJoinResult {
    bool held = false;
    uint32_t op = 0;
    uint32_t key_window[3] = {};   // flags' partial bit, dlen, doff
    uint32_t data_window[3] = {};
    std::string key;
    std::string data;
  };
  HeldJoinResult held_;

  RemoteDatabase* db_;
  int id_;
  bool join_ = false;
  // Whether the cursor stands on an item (deleted or not), as the server's
  // would: set by every successful step and write, copied by dup.
  bool positioned_ = false;
  HandleBytes key_buf_;
  HandleBytes data_buf_;
};

// What a call that commits (txn_commit, or a put or del outside a
// transaction) answers once it returned rc. On a replica set, a connection
// lost or timed out while the call was in flight hides whether the commit
// took effect: the leader may have committed it before it went. That is
// KDB_CLIENT_OUTCOME_UNKNOWN, unless the connection was already lost before
// the call (lost_before), when nothing was sent. Elsewhere rc as it is.
inline int commit_outcome(int rc, bool lost_before, bool replica_set) {
  if (!replica_set || lost_before) return rc;
  return rc == KDB_CLIENT_DISCONNECTED || rc == KDB_CLIENT_TIMEDOUT ? KDB_CLIENT_OUTCOME_UNKNOWN : rc;
}

// Makes the call and answers the reply's status when the reply arrived,
// else the call's code. The status is read after the call returns: the two
// steps must not be arguments of one function call, whose evaluation order
// is unspecified.
template <typename Msg>
int call_status(rpc::Connection& conn, Msg& msg, rpc::Reply<typename rpc::Procedure<Msg>::Reply>& reply) {
  int rc = rpc::call(conn, msg, reply);
  return rc != 0 ? rc : reply->status;
}

// The same for a call whose reply holds nothing but the status. The reply is
// released before this returns, so the caller may end its handle (and with
// it perhaps the connection) right after.
template <typename Msg>
int call_status(rpc::Connection& conn, Msg& msg) {
  rpc::Reply<typename rpc::Procedure<Msg>::Reply> reply;
  return call_status(conn, msg, reply);
}

}  // namespace kestrune::remote

#endif
