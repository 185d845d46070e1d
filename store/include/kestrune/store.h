// kestrune store: an embedded transactional key/value database.
//
// An Environment is a home directory holding any number of databases. A
// Database is one keyed collection (btree, hash, recno or queue) inside it;
// a Transaction groups reads and writes with snapshot isolation; a Cursor
// walks a database. Every operation returns 0 or an error code: a library
// code (the KDB_* codes below, all negative) or a positive errno value.
// db_strerror explains both. Nothing throws across this interface.
//
// The classes are interfaces: the embedded library implements them over
// LMDB (db_env_create), and the client library implements the same
// interfaces over the network, so a program switches between the two by
// changing only how it creates its environment.
//
// Handles are single-threaded: one thread may use an environment and all
// that hangs off it. No operation ever waits for another transaction.
#ifndef KESTRUNE_STORE_H
#define KESTRUNE_STORE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kestrune {

// ---- Public constants: the protocol's vocabulary; values never change. ----

// Database types.
constexpr int KDB_BTREE = 1;
constexpr int KDB_HASH = 2;
constexpr int KDB_RECNO = 3;
constexpr int KDB_QUEUE = 4;
constexpr int KDB_UNKNOWN = 5;  // open: whatever type the database has

// Record (Datum) flags.
constexpr uint32_t KDB_DBT_USERMEM = 0x1;  // results copied into data, ulen bytes
constexpr uint32_t KDB_DBT_MALLOC = 0x2;   // results in malloc'd memory, caller frees
constexpr uint32_t KDB_DBT_PARTIAL = 0x4;  // dlen bytes at offset doff

// Environment open flags.
constexpr uint32_t KDB_CREATE = 0x1;
constexpr uint32_t KDB_INIT_LOCK = 0x20;
constexpr uint32_t KDB_INIT_LOG = 0x40;
constexpr uint32_t KDB_INIT_MPOOL = 0x80;
constexpr uint32_t KDB_INIT_TXN = 0x100;
constexpr uint32_t KDB_RECOVER = 0x200;
constexpr uint32_t KDB_THREAD = 0x2000;
constexpr uint32_t KDB_FAILCHK = 0x10000;
constexpr uint32_t KDB_ENV_NOSYNC = 0x20000;  // commits do not wait for the disk

// Environment remove flags.
constexpr uint32_t KDB_FORCE = 0x4;

// Database open flags (KDB_CREATE and KDB_THREAD as above).
constexpr uint32_t KDB_RDONLY = 0x10;
constexpr uint32_t KDB_EXCL = 0x400;
constexpr uint32_t KDB_TRUNCATE = 0x800;
constexpr uint32_t KDB_AUTO_COMMIT = 0x1000;

// Database flags (Database::set_flags).
constexpr uint32_t KDB_DUP = 0x1;
constexpr uint32_t KDB_DUPSORT = 0x2;
constexpr uint32_t KDB_RENUMBER = 0x4;

// Transaction flags.
constexpr uint32_t KDB_TXN_SYNC = 0x1;
constexpr uint32_t KDB_TXN_NOSYNC = 0x2;
constexpr uint32_t KDB_TXN_NOWAIT = 0x4;  // accepted; nothing ever waits

// Operations: the low byte of a get, put or del flag word.
constexpr uint32_t KDB_AFTER = 1;
constexpr uint32_t KDB_APPEND = 2;
constexpr uint32_t KDB_BEFORE = 3;
constexpr uint32_t KDB_CONSUME = 4;
constexpr uint32_t KDB_CURRENT = 5;
constexpr uint32_t KDB_FIRST = 6;
constexpr uint32_t KDB_GET_BOTH = 7;
constexpr uint32_t KDB_GET_BOTH_RANGE = 8;
constexpr uint32_t KDB_GET_RECNO = 9;
constexpr uint32_t KDB_JOIN_ITEM = 10;
constexpr uint32_t KDB_KEYFIRST = 11;
constexpr uint32_t KDB_KEYLAST = 12;
constexpr uint32_t KDB_LAST = 13;
constexpr uint32_t KDB_NEXT = 14;
constexpr uint32_t KDB_NEXT_DUP = 15;
constexpr uint32_t KDB_NEXT_NODUP = 16;
constexpr uint32_t KDB_NODUPDATA = 17;
constexpr uint32_t KDB_NOOVERWRITE = 18;
constexpr uint32_t KDB_PREV = 19;
constexpr uint32_t KDB_PREV_DUP = 20;
constexpr uint32_t KDB_PREV_NODUP = 21;
constexpr uint32_t KDB_SET = 22;
constexpr uint32_t KDB_SET_RANGE = 23;
constexpr uint32_t KDB_SET_RECNO = 24;
constexpr uint32_t KDB_OPMASK = 0xff;

// Operation modifiers.
constexpr uint32_t KDB_RMW = 0x100;  // accepted; reads never lock

// Join flags.
constexpr uint32_t KDB_JOIN_NOSORT = 0x1;

// Cursor duplicate flags.
constexpr uint32_t KDB_POSITION = 0x1;  // the copy starts where the original stands

// Verbose categories (Environment::set_verbose).
constexpr uint32_t KDB_VERB_RECOVERY = 1;
constexpr uint32_t KDB_VERB_CONFLICT = 2;
constexpr uint32_t KDB_VERB_CATALOG = 4;

// Library error codes.
constexpr int KDB_NOTFOUND = -30901;        // no such key or record
constexpr int KDB_KEYEXIST = -30902;        // key exists and overwriting was refused
constexpr int KDB_KEYEMPTY = -30903;        // record deleted or never written
constexpr int KDB_LOCK_DEADLOCK = -30904;   // write conflict: abort and retry
constexpr int KDB_LOCK_NOTGRANTED = -30905; // lock not granted
constexpr int KDB_RUNRECOVERY = -30906;     // environment must be recovered
constexpr int KDB_OLD_VERSION = -30907;     // files written by another version

// Library version; db_version answers these.
constexpr int KDB_VERSION_MAJOR = 1;
constexpr int KDB_VERSION_MINOR = 0;
constexpr int KDB_VERSION_PATCH = 0;
constexpr const char* KDB_VERSION_STRING = "kestrune store 1.0.0";

class Environment;
class Database;
class Transaction;
class Cursor;

// A key or data item. Fields in this order; every field the caller does not
// set must be zero.
//   data, size: the bytes. On input they describe what to store or look up;
//     on output the library points them at the result:
//       flags 0: memory owned by the handle, valid until its next operation;
//       KDB_DBT_MALLOC: memory from malloc that the caller frees (free() or
//         __os_free); data then differs from the pointer passed in;
//       KDB_DBT_USERMEM: copied into data (ulen bytes of room); too little
//         room answers ENOMEM with size set to the length needed.
//     An item the operation does not fill keeps the pointer passed in.
//   ulen: room at data under KDB_DBT_USERMEM.
//   dlen, doff: under KDB_DBT_PARTIAL, the window of the record that is read
//     or replaced.
//   flags: KDB_DBT_* bits.
struct Datum {
  void* data;
  uint32_t size;
  uint32_t ulen;
  uint32_t dlen;
  uint32_t doff;
  uint32_t flags;
  uint32_t reserved;
};

// Proportions of a database's keys less than, equal to and greater than a
// key; they sum to 1.
struct KeyRange {
  double less;
  double equal;
  double greater;
};

// Statistics blocks (Database::stat). Every field is a 32-bit counter, in
// the order given; the block is malloc'd and the caller frees it. Counts of
// keys and records describe the latest committed state. Page counts describe
// the environment's shared store, in which every database of the home lives.

// Btree and recno databases: at least 20 counters.
struct BtreeStat {
  uint32_t bt_magic;        // 0x053162, identifies the block
  uint32_t bt_version;      // layout version of the block, 1
  uint32_t bt_metaflags;    // the database's flag word (KDB_DUP, KDB_DUPSORT, KDB_RENUMBER)
  uint32_t bt_nkeys;        // distinct keys (recno: records)
  uint32_t bt_ndata;        // key/data pairs, duplicates included
  uint32_t bt_pagesize;     // page size setting (0: the store's own)
  uint32_t bt_minkey;       // bt_minkey setting
  uint32_t bt_maxkey;       // bt_maxkey setting
  uint32_t bt_re_len;       // re_len setting (recno: fixed record length, 0 = variable)
  uint32_t bt_re_pad;       // re_pad setting
  uint32_t bt_re_delim;     // re_delim setting
  uint32_t bt_lorder;       // byte order setting, 1234 or 4321
  uint32_t bt_levels;       // depth of the shared store's tree
  uint32_t bt_int_pg;       // internal pages of the shared store
  uint32_t bt_leaf_pg;      // leaf pages of the shared store
  uint32_t bt_over_pg;      // overflow pages of the shared store
  uint32_t bt_last_recno;   // recno: highest record number, else 0
  uint32_t bt_cache_gbytes; // environment cache size setting: gigabytes
  uint32_t bt_cache_bytes;  // environment cache size setting: bytes
  uint32_t bt_ncache;       // environment cache count setting
};

// Hash databases: at least 17 counters.
struct HashStat {
  uint32_t hash_magic;        // 0x061561, identifies the block
  uint32_t hash_version;      // layout version of the block, 1
  uint32_t hash_metaflags;    // the database's flag word
  uint32_t hash_nkeys;        // distinct keys
  uint32_t hash_ndata;        // key/data pairs, duplicates included
  uint32_t hash_pagesize;     // page size setting (0: the store's own)
  uint32_t hash_ffactor;      // h_ffactor setting
  uint32_t hash_nelem;        // h_nelem setting
  uint32_t hash_lorder;       // byte order setting
  uint32_t hash_levels;       // depth of the shared store's tree
  uint32_t hash_int_pg;       // internal pages of the shared store
  uint32_t hash_leaf_pg;      // leaf pages of the shared store
  uint32_t hash_over_pg;      // overflow pages of the shared store
  uint32_t hash_dup_keys;     // keys that have more than one data item
  uint32_t hash_cache_gbytes; // environment cache size setting: gigabytes
  uint32_t hash_cache_bytes;  // environment cache size setting: bytes
  uint32_t hash_ncache;       // environment cache count setting
};

// Queue databases: at least 13 counters.
struct QueueStat {
  uint32_t qs_magic;        // 0x042253, identifies the block
  uint32_t qs_version;      // layout version of the block, 1
  uint32_t qs_metaflags;    // the database's flag word
  uint32_t qs_nkeys;        // records present
  uint32_t qs_ndata;        // records present
  uint32_t qs_pagesize;     // page size setting (0: the store's own)
  uint32_t qs_re_len;       // record length
  uint32_t qs_re_pad;       // pad byte
  uint32_t qs_first_recno;  // number of the first record present (next to be consumed), 0 when empty
  uint32_t qs_cur_recno;    // number the next append receives
  uint32_t qs_lorder;       // byte order setting
  uint32_t qs_leaf_pg;      // leaf pages of the shared store
  uint32_t qs_over_pg;      // overflow pages of the shared store
};

// An environment: a home directory and the databases in it. Made by
// db_env_create (embedded) or by the client library (remote).
class Environment {
 public:
  // Opens the environment in the directory home. flags: KDB_CREATE, the
  // KDB_INIT_* subsystem flags, KDB_RECOVER, KDB_THREAD, KDB_FAILCHK,
  // KDB_ENV_NOSYNC. Errors: ENOENT (no such home and no KDB_CREATE), EINVAL
  // (bad flags, already open), EACCES, ENOMEM, ENOSPC, KDB_RUNRECOVERY.
  virtual int open(const char* home, uint32_t flags, int mode) = 0;
  // Closes the environment: its databases and cursors end, its open
  // transactions become dead (every later use answers EINVAL; commit or
  // abort frees them). The handle is freed whatever the result.
  virtual int close(uint32_t flags) = 0;
  // Removes the environment's files in home. EBUSY while another handle in
  // this process has that home open, unless flags has KDB_FORCE. The handle
  // is freed whatever the result.
  virtual int remove(const char* home, uint32_t flags) = 0;
  // Cache size before open: gbytes * 2^30 + bytes across ncache caches.
  // EINVAL after open or for a size below 20 KiB or an ncache of 0 or over 100.
  virtual int set_cachesize(uint32_t gbytes, uint32_t bytes, int ncache) = 0;
  // Where the library's reports go (null: nowhere) and what precedes them.
  virtual void set_errfile(std::FILE* errfile) = 0;
  virtual void set_errpfx(const char* prefix) = 0;
  // Turns a KDB_VERB_* category of messages on (onoff != 0) or off.
  virtual int set_verbose(uint32_t which, int onoff) = 0;
  // Writes "prefix: formatted text: db_strerror(error)\n" to the error file.
  virtual void err(int error, const char* fmt, ...) = 0;

  // Used by db_create and txn_begin below.
  virtual int create_database(Database** dbp, uint32_t flags) = 0;
  virtual int begin_transaction(Transaction* parent, Transaction** txnp, uint32_t flags) = 0;

 protected:
  Environment() = default;
  virtual ~Environment() = default;
};

// A database handle, made by db_create; configured, then opened once.
class Database {
 public:
  // Opens (file, database) in the environment's catalog; either name may be
  // null (a null file is a temporary database that lives until the handle
  // closes). type: KDB_BTREE .. KDB_QUEUE, or KDB_UNKNOWN for an existing
  // database of any type. flags: KDB_CREATE, KDB_EXCL, KDB_TRUNCATE,
  // KDB_RDONLY, KDB_AUTO_COMMIT, KDB_THREAD. Errors: ENOENT, EEXIST
  // (KDB_EXCL), EINVAL (type mismatch, bad flags, already open).
  virtual int open(const char* file, const char* database, int type, uint32_t flags, int mode) = 0;
  // Close, remove and rename free the handle whatever the result; the
  // handle's cursors end with it.
  virtual int close(uint32_t flags) = 0;
  virtual int remove(const char* file, const char* database, uint32_t flags) = 0;
  virtual int rename(const char* file, const char* database, const char* newname, uint32_t flags) = 0;
  // Flushes the environment to disk.
  virtual int sync(uint32_t flags) = 0;
  // Stores in *(void**)statp a block of 32-bit counters (BtreeStat for
  // btree and recno, HashStat, QueueStat above) that the caller frees: from
  // alloc when it is not null, else from malloc (free() or __os_free).
  // flags are accepted and unused. Errors: EINVAL (not open), ENOMEM.
  virtual int stat(void* statp, void* (*alloc)(size_t), uint32_t flags) = 0;
  // Record operations; txn may be null (a single-operation transaction).
  virtual int get(Transaction* txn, Datum* key, Datum* data, uint32_t flags) = 0;
  virtual int put(Transaction* txn, Datum* key, Datum* data, uint32_t flags) = 0;
  virtual int del(Transaction* txn, Datum* key, uint32_t flags) = 0;
  virtual int key_range(Transaction* txn, Datum* key, KeyRange* range, uint32_t flags) = 0;
  // Cursors; txn may be null.
  virtual int cursor(Transaction* txn, Cursor** cursorp, uint32_t flags) = 0;
  // A join cursor over the null-terminated list of cursors.
  virtual int join(Cursor** cursors, Cursor** cursorp, uint32_t flags) = 0;
  // The type code (KDB_BTREE .. KDB_QUEUE), KDB_UNKNOWN before open.
  virtual int get_type() = 0;
  // 1 when the database's byte order differs from this machine's, else 0.
  virtual int get_byteswapped() = 0;
  // Settings before open: each answers EINVAL after open or for a value out
  // of range.
  virtual int set_flags(uint32_t flags) = 0;
  virtual int set_lorder(int lorder) = 0;
  virtual int set_pagesize(uint32_t pagesize) = 0;
  virtual int set_bt_maxkey(uint32_t maxkey) = 0;
  virtual int set_bt_minkey(uint32_t minkey) = 0;
  virtual int set_h_ffactor(uint32_t ffactor) = 0;
  virtual int set_h_nelem(uint32_t nelem) = 0;
  virtual int set_re_delim(int delim) = 0;
  virtual int set_re_len(uint32_t len) = 0;
  virtual int set_re_pad(int pad) = 0;

  // Readable state, kept current by the implementation.
  Environment* db_env = nullptr;  // the environment the handle was made in
  int db_type = KDB_UNKNOWN;      // type code once open
  uint32_t db_flags = 0;          // the handle's flag word (KDB_DUP, KDB_DUPSORT, KDB_RENUMBER)

 protected:
  Database() = default;
  virtual ~Database() = default;
};

// A transaction, made by txn_begin. Commit and abort free it.
class Transaction {
 public:
  virtual int commit(uint32_t flags) = 0;
  virtual int abort() = 0;

 protected:
  Transaction() = default;
  virtual ~Transaction() = default;
};

// A cursor, made by Database::cursor, Database::join or Cursor::dup.
class Cursor {
 public:
  // Frees the cursor whatever the result.
  virtual int close() = 0;
  virtual int count(uint32_t* countp, uint32_t flags) = 0;
  virtual int del(uint32_t flags) = 0;
  virtual int dup(Cursor** cursorp, uint32_t flags) = 0;
  virtual int get(Datum* key, Datum* data, uint32_t flags) = 0;
  virtual int put(Datum* key, Datum* data, uint32_t flags) = 0;

  Database* dbc_db = nullptr;  // the database the cursor walks

 protected:
  Cursor() = default;
  virtual ~Cursor() = default;
};

// ---- Free functions ----

// Makes an embedded environment handle; flags must be 0.
int db_env_create(Environment** envp, uint32_t flags);

// Makes a database handle in env; flags must be 0. EINVAL for a null env.
inline int db_create(Database** dbp, Environment* env, uint32_t flags) {
  if (env == nullptr) return 22;  // EINVAL
  return env->create_database(dbp, flags);
}

// Begins a transaction in env, nested in parent when parent is not null.
inline int txn_begin(Environment* env, Transaction* parent, Transaction** txnp, uint32_t flags) {
  if (env == nullptr) return 22;  // EINVAL
  return env->begin_transaction(parent, txnp, flags);
}

// Ends txn; it is freed whatever the result, and so are its children.
inline int txn_commit(Transaction* txn, uint32_t flags) { return txn == nullptr ? 22 : txn->commit(flags); }
inline int txn_abort(Transaction* txn) { return txn == nullptr ? 22 : txn->abort(); }

// A message for a library code or errno value; never null.
const char* db_strerror(int error);

// The library's version text; stores the numbers where the pointers are not null.
const char* db_version(int* major, int* minor, int* patch);

}  // namespace kestrune

// Parses the decimal text value into *storep when it lies within [min, max]
// and is nothing but a number (an optional sign and decimal digits);
// otherwise writes "progname: ..." naming the text to standard error, stores
// nothing and answers EINVAL.
// dbp is unused and may be null.
int __db_getlong(kestrune::Database* dbp, const char* progname, const char* value, long min, long max, long* storep);

// The last path separator in path, or null when it has none.
char* __db_rpath(const char* path);

// Allocates size bytes with malloc and stores the block at *(void**)storep.
// env and alloc are accepted and unused. Answers 0 or ENOMEM.
int __os_malloc(kestrune::Environment* env, size_t size, void* (*alloc)(size_t), void* storep);
// Frees a block from __os_malloc or a result the library allocated.
void __os_free(void* block, size_t size);

// Test hooks: the n-th call of __os_malloc from now fails with ENOMEM, once
// (0 turns the failure off); and whether that failure has happened since.
void __os_malloc_fail_at(unsigned long n);
bool __os_malloc_failure_fired();

#endif  // KESTRUNE_STORE_H
