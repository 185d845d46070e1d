// The embedded Database and Cursor handles.
//
// Lifetimes: a database handle owns its cursors; closing it (or closing its
// environment) closes them. A cursor is reference counted because a join
// cursor keeps the cursors it was made from: a closed cursor stays in memory,
// marked closed, until the last join cursor that names it lets go, and
// every use of it answers EINVAL.
#ifndef KESTRUNE_STORE_DATABASE_H
#define KESTRUNE_STORE_DATABASE_H

#include "kept_cursor.h"
#include "table.h"

namespace kestrune::detail {

class CursorImpl;

class DbImpl final : public Database, public Allocated {
 public:
  explicit DbImpl(EnvImpl* env);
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
  int get_type() override { return open_ ? lay_.type : KDB_UNKNOWN; }
  int get_byteswapped() override;
  int set_flags(uint32_t flags) override;
  int set_lorder(int lorder) override;
  int set_pagesize(uint32_t pagesize) override;
  int set_bt_maxkey(uint32_t maxkey) override;
  int set_bt_minkey(uint32_t minkey) override;
  int set_h_ffactor(uint32_t ffactor) override;
  int set_h_nelem(uint32_t nelem) override;
  int set_re_delim(int delim) override;
  int set_re_len(uint32_t len) override;
  int set_re_pad(int pad) override;

  // Ends the handle: closes its cursors, drops a temporary table, frees it.
  void end() noexcept;

  EnvImpl* env() const { return env_; }
  const Layout& layout() const { return lay_; }
  const TableMeta& meta() const { return meta_; }
  bool read_only() const { return rdonly_; }
  // 0 when the handle can serve records: open, and its table not removed.
  int usable() const {
    if (!open_ || !env_->is_open()) return EINVAL;
    return env_->core()->dropped.empty() ? 0 : table_dropped();
  }
  Bytes kbuf, dbuf;  // results returned in the handle's own memory
  Set<CursorImpl*> cursors;
  KeptSnapshot kept;  // what reads without a transaction read while nothing is committed

 private:
  ~DbImpl() override = default;
  // usable's answer once some table of the home has been removed.
  int table_dropped() const;
  int open_named(const char* file, const char* database, int type, uint32_t flags);
  int open_temporary(int type);
  // A replica set's removal of the databases named by keys (the catalog's
  // name keys that w finds): captured for the log instead of written.
  int capture_remove(MDB_txn* w, Vec<Bytes> keys, const char* file);
  int check_new_settings(int type) const;
  // Runs body in a transaction: st's, or a single-operation one committed
  // after a successful body.
  template <class F>
  int in_txn(Transaction* txn, F&& body);

  EnvImpl* env_;
  bool open_ = false;
  bool rdonly_ = false;
  bool temp_ = false;
  uint32_t set_flags_ = 0;  // duplicates flags asked for before open
  TableMeta meta_;
  Layout lay_;
};

class CursorImpl : public Cursor, public Allocated {
 public:
  CursorImpl(DbImpl* db, TxnRef txn);
  int close() override;
  int count(uint32_t* countp, uint32_t flags) override;
  int del(uint32_t flags) override;
  int dup(Cursor** cursorp, uint32_t flags) override;
  int get(Datum* key, Datum* data, uint32_t flags) override;
  int put(Datum* key, Datum* data, uint32_t flags) override;

  void ref() { ++refs_; }
  void unref() noexcept {
    if (--refs_ == 0) delete this;
  }
  // Marks the cursor closed and drops the database's reference.
  void end() noexcept;
  // What a subclass lets go of when it ends.
  virtual void on_end() noexcept {}
  bool closed() const { return closed_; }
  // 0 when the cursor may be used: not closed, its transaction live.
  int usable() const {
    if (closed_) return EINVAL;
    if (const TxnState* st = txn_.get(); st != nullptr && (!st->live() || st->child != nullptr)) return EINVAL;
    return db_->usable();
  }
  DbImpl* db() const { return db_; }
  TxnState* txn() const { return txn_.get(); }
  bool positioned() const { return pos_valid_; }
  const Entry& position() const { return pos_; }
  // The transaction state for a write: the cursor's, or a single one.
  int writer(TxnRef* single, TxnState** st);

 protected:
  ~CursorImpl() override = default;
  virtual int get_join(Datum* key, Datum* data, uint32_t flags);
  bool is_join_ = false;

 private:
  int get_step(const View& view, Datum* key, Datum* data, uint32_t op, Entry* found, bool* key_out);
  // filled_key is armed once the key holds a new record number.
  int put_in(TxnState* st, const View& view, Datum* key, Datum* data, uint32_t op, Entry* made,
             FilledDatum* filled_key);
  // The entry at the position as view sees it now; KDB_KEYEMPTY when it is gone.
  int current(const View& view, Entry* out) const;
  // How many rewrites of unsorted duplicates the cursor's view has seen:
  // its transaction's, or the environment's committed ones.
  uint64_t respread_mark() const;
  // Moves the position through the rewrites made since it was taken.
  void follow_respreads();
  // Takes found as the new position, current as of now.
  void set_position(Entry found);
  // The same for the entry a read found (found_), whose buffers the old
  // position hands back for the next read.
  void take_found();
  // A KDB_NEXT (forward) or KDB_PREV as one move of the kept LMDB cursor,
  // when it stands on the position in the snapshot the step would read and
  // no write of the cursor's transaction lies in the table's space: true
  // with the step's answer in *rc, the entry it lands on filled into key
  // and data and taken as the position. False, with nothing done, when the
  // step must search.
  bool try_step_kept(Datum* key, Datum* data, bool forward, int* rc);
  // The move itself, inside the step's MapUse.
  [[gnu::always_inline]] inline int step_kept(const Layout& lay, Datum* key, Datum* data, bool forward);

  DbImpl* db_;
  TxnRef txn_;
  int refs_ = 1;
  bool closed_ = false;
  bool pos_valid_ = false;
  bool pos_deleted_ = false;
  bool pos_shifted_ = false;  // the record after a deleted one took its number
  Entry pos_;
  uint64_t pos_mark_ = 0;  // respread_mark() when pos_ was last brought up to date
  Entry found_;            // what a read found, before it becomes the position
  KeptCursor kept_;        // the LMDB cursor kept between reads
  // kept_ stands on pos_: the last read answered the entry it landed on,
  // and nothing has moved either since.
  bool synced_ = false;
  Bytes kbuf_, dbuf_;
};

// Implemented in join.cc.
int make_join(DbImpl* db, Cursor** cursors, Cursor** cursorp, uint32_t flags);

}  // namespace kestrune::detail

#endif
