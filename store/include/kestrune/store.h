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
//
// Keys are ordered bytewise in every database (hash ones too); recno and
// queue keys are 4-byte record numbers in this machine's byte order, from 1,
// ordered by number. Keys are at most 507 bytes.
//
// Each call's "Errors:" lists the codes it answers and when. Unless said
// otherwise, every call also answers EINVAL for a null pointer argument it
// needs, an unknown flag bit or operation, or a handle that is not open, and
// ENOMEM when memory runs out. Every call that reads the store may also
// answer ENOMEM when LMDB's table of readers is full (processes sharing the
// home hold every slot) and KDB_RUNRECOVERY when the store's files are
// damaged or its LMDB environment has failed and cannot be reopened.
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

// Environment open flags. Every environment has locking, logging, a cache
// and transactions: the KDB_INIT_* flags, KDB_THREAD and KDB_FAILCHK are
// accepted and change nothing.
constexpr uint32_t KDB_CREATE = 0x1;  // make the home's files when missing
constexpr uint32_t KDB_INIT_LOCK = 0x20;
constexpr uint32_t KDB_INIT_LOG = 0x40;
constexpr uint32_t KDB_INIT_MPOOL = 0x80;
constexpr uint32_t KDB_INIT_TXN = 0x100;
constexpr uint32_t KDB_RECOVER = 0x200;  // check the home before use (Environment::open)
constexpr uint32_t KDB_THREAD = 0x2000;
constexpr uint32_t KDB_FAILCHK = 0x10000;
constexpr uint32_t KDB_ENV_NOSYNC = 0x20000;  // commits do not wait for the disk

// Environment remove flags.
constexpr uint32_t KDB_FORCE = 0x4;  // remove even while other handles have the home open

// Database open flags (KDB_CREATE: make the database when missing; KDB_THREAD
// accepted and unused).
constexpr uint32_t KDB_RDONLY = 0x10;       // writes answer EACCES
constexpr uint32_t KDB_EXCL = 0x400;        // with KDB_CREATE: EEXIST when the database exists
constexpr uint32_t KDB_TRUNCATE = 0x800;    // empty the database as it opens
constexpr uint32_t KDB_AUTO_COMMIT = 0x1000;  // accepted: writes without a transaction commit at once

// Database flags (Database::set_flags), fixed when the database is made.
constexpr uint32_t KDB_DUP = 0x1;       // btree, hash: a key holds many data items, in the order put
constexpr uint32_t KDB_DUPSORT = 0x2;   // btree, hash: a key holds many data items, sorted bytewise
constexpr uint32_t KDB_RENUMBER = 0x4;  // recno: inserts and deletes renumber the records after them

// Transaction flags (begin and commit).
constexpr uint32_t KDB_TXN_SYNC = 0x1;    // commit: wait for the disk whatever else is set; begin: accepted
constexpr uint32_t KDB_TXN_NOSYNC = 0x2;  // the commit does not wait for the disk
constexpr uint32_t KDB_TXN_NOWAIT = 0x4;  // accepted; nothing ever waits

// Operations: the low byte of a get, put or del flag word. Their meanings
// are given at Database::get/put and Cursor::get/put.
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
constexpr uint32_t KDB_OPMASK = 0xff;  // the operation bits of a flag word

// Operation modifiers.
constexpr uint32_t KDB_RMW = 0x100;  // accepted by gets; reads never lock

// Join flags.
constexpr uint32_t KDB_JOIN_NOSORT = 0x1;  // candidates from the first listed cursor, not the smallest set

// Cursor duplicate flags.
constexpr uint32_t KDB_POSITION = 0x1;  // the copy starts where the original stands

// Verbose categories (Environment::set_verbose): what the error stream is
// told besides errors.
constexpr uint32_t KDB_VERB_RECOVERY = 1;  // the steps of a KDB_RECOVER open
constexpr uint32_t KDB_VERB_CONFLICT = 2;  // every write refused with KDB_LOCK_DEADLOCK, and why
constexpr uint32_t KDB_VERB_CATALOG = 4;   // homes and databases made, opened, removed, renamed

// Library error codes.
constexpr int KDB_NOTFOUND = -30901;        // no such key, pair or record; a walk ran off its end
constexpr int KDB_KEYEXIST = -30902;        // key or pair exists and overwriting was refused
constexpr int KDB_KEYEMPTY = -30903;        // record deleted or never written; a cursor's item deleted
constexpr int KDB_LOCK_DEADLOCK = -30904;   // write conflict: abort and retry
constexpr int KDB_LOCK_NOTGRANTED = -30905; // lock not granted (never answered by the embedded library)
constexpr int KDB_RUNRECOVERY = -30906;     // damaged files or a failed store: recover the environment
constexpr int KDB_OLD_VERSION = -30907;     // files written by another version

// The longest fixed record length (Database::set_re_len): 64 MiB, the
// largest record a call to the server may carry, since every put of a
// fixed-length record builds and writes all of it.
constexpr uint32_t KDB_MAX_RE_LEN = uint32_t{1} << 26;

// The longest key of a btree or hash database, and the longest data item
// of a KDB_DUPSORT database (sorted duplicates are kept as LMDB keys);
// longer ones answer EINVAL.
constexpr uint32_t KDB_MAX_KEY_BYTES = 507;
constexpr uint32_t KDB_MAX_SORTED_DUP_BYTES = 511;

// Bounds on the writes transactions hold in memory until they commit. Each
// write is charged its key and data bytes plus 192 bytes of bookkeeping
// (deletes too: a delete is remembered like a put), overwriting a key again
// in the same transaction is charged only the growth, and a nested
// transaction is charged a full copy of its parent's writes, which it holds
// beside them until it ends. One top-level transaction with its nested ones
// holds at most KDB_TXN_WRITE_LIMIT (256 MiB: four requests of the largest
// size, and a quarter of the budget, so that one caller cannot take it all);
// all transactions of the process together hold at most KDB_WRITE_BUDGET
// (1 GiB). A write past either answers ENOMEM and changes nothing: the
// transaction stays usable, a smaller write may still fit, and commit stores
// what was accepted. The first refusal of each transaction writes one line
// on the environment's error stream. A commit or abort, and the end of a dead
// transaction, give the transaction's bytes back.
constexpr uint64_t KDB_WRITE_BUDGET = uint64_t{1} << 30;
constexpr uint64_t KDB_TXN_WRITE_LIMIT = uint64_t{256} << 20;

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
//   data, size: the bytes. On input they describe what to store or look up
//     (data may be null when size is 0); on output the library points them
//     at the result:
//       flags 0: memory owned by the handle that answered (the database or
//         the cursor), valid until that handle's next operation;
//       KDB_DBT_MALLOC: memory from malloc that the caller frees (free() or
//         __os_free); data then differs from the pointer passed in;
//       KDB_DBT_USERMEM: copied into data (ulen bytes of room); too little
//         room answers ENOMEM with size set to the length needed, data kept
//         and nothing written: a write that hands back a record number
//         (KDB_APPEND, KDB_AFTER, KDB_BEFORE, KDB_CONSUME) then changes
//         nothing.
//     An item the operation does not fill keeps the pointer passed in. A
//     failed operation leaves no block for the caller to free.
//   ulen: room at data under KDB_DBT_USERMEM.
//   dlen, doff: under KDB_DBT_PARTIAL, the window of the record that is read
//     (empty past the end) or replaced: a put writes its size bytes in place
//     of the dlen bytes at doff, padding a record shorter than doff with
//     zeros (re_pad in fixed-length records). Partial puts of sorted
//     duplicates answer EINVAL.
//   flags: KDB_DBT_* bits.
//   reserved: unused.
// Errors (of every call given the item): EINVAL for an unknown flag bit,
// KDB_DBT_MALLOC with KDB_DBT_USERMEM, or a null data with a non-zero size;
// ENOMEM as above.
struct Datum {
  void* data;
  uint32_t size;
  uint32_t ulen;
  uint32_t dlen;
  uint32_t doff;
  uint32_t flags;
  uint32_t reserved;
};

// Proportions of a database's key/data pairs (duplicates counted one by
// one) whose key is less than, equal to and greater than a key; they sum to
// 1, and an empty database answers {0, 0, 1}.
struct KeyRange {
  double less;
  double equal;
  double greater;
};

// Statistics blocks (Database::stat). Every field is a 32-bit counter, in
// the order given; the block is malloc'd and the caller frees it. Counts of
// keys and records describe the latest committed state, whatever
// transactions are open. Database settings are those it was made with.
// Depth and page counts describe the store's tree that the database shares
// with the other databases of the home (one tree holds every database with
// duplicates, another the rest).

// Btree and recno databases: at least 20 counters.
struct BtreeStat {
  uint32_t bt_magic;        // 0x053162, identifies the block
  uint32_t bt_version;      // layout version of the block, 1
  uint32_t bt_metaflags;    // the database's flag word (KDB_DUP, KDB_DUPSORT, KDB_RENUMBER)
  uint32_t bt_nkeys;        // distinct keys (recno: records)
  uint32_t bt_ndata;        // key/data pairs, duplicates included
  uint32_t bt_pagesize;     // size of the pages it is stored in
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
  uint32_t bt_cache_gbytes; // environment cache size setting (set_cachesize): gigabytes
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
  uint32_t hash_pagesize;     // size of the pages it is stored in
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
  uint32_t qs_pagesize;     // size of the pages it is stored in
  uint32_t qs_re_len;       // record length
  uint32_t qs_re_pad;       // pad byte
  uint32_t qs_first_recno;  // number of the first record present (next to be consumed), 0 when empty
  uint32_t qs_cur_recno;    // number the next append receives
  uint32_t qs_lorder;       // byte order setting
  uint32_t qs_leaf_pg;      // leaf pages of the shared store
  uint32_t qs_over_pg;      // overflow pages of the shared store
};

// An environment: a home directory and the databases in it. Made by
// db_env_create (embedded) or by the client library (remote). Handles of one
// process on one home share a single store, so their transactions conflict
// with one another as within one handle.
class Environment {
 public:
  // Opens the environment in the existing directory home (null or "": the
  // current directory). flags: KDB_CREATE, KDB_RECOVER, KDB_ENV_NOSYNC and
  // the accepted KDB_INIT_*, KDB_THREAD, KDB_FAILCHK. mode: permissions of
  // the files it makes (0: 0660). KDB_RECOVER clears what dead processes
  // left behind and checks the catalog; temporary databases are dropped when
  // no other handle of this process has the home open. A failed open may
  // be retried on the same handle.
  // Errors: ENOENT (no such home, or no files there and no KDB_CREATE);
  // ENOTDIR; EACCES or EROFS (the home cannot be read, written and
  // searched); EINVAL (bad flags, already open); ENOSPC (no room on the disk
  // or under the map ceiling for the files); KDB_OLD_VERSION (files of
  // another version, or not the store's); KDB_RUNRECOVERY (KDB_RECOVER found
  // the catalog damaged); or the errno value of another file operation that
  // failed.
  virtual int open(const char* home, uint32_t flags, int mode) = 0;
  // Closes the environment: its database and cursor handles are closed and
  // freed (do not close them again), its open transactions become dead
  // (every later use answers EINVAL; commit or abort frees them). The
  // handle is freed whatever the result.
  // Errors: EINVAL for flags other than 0 (closing all the same).
  virtual int close(uint32_t flags) = 0;
  // Closes this handle if it is open, then removes the environment's files
  // in home (null or "": the current directory). flags: 0 or KDB_FORCE. The
  // handle is freed whatever the result.
  // Errors: EINVAL (bad flags); EBUSY while another handle in this process,
  // or a prepared copy (env_copy_prepare), has that home open, unless
  // KDB_FORCE; ENOENT, ENOTDIR or another errno value of looking home up;
  // the errno value of a file that could not be deleted, in which case the
  // handles still open keep the home and a later open shares their
  // environment.
  virtual int remove(const char* home, uint32_t flags) = 0;
  // Cache size, before open only: gbytes * 2^30 + bytes across ncache
  // caches (default 256 KiB in 1). Recorded and reported by stat; the store
  // sizes nothing by it.
  // Errors: EINVAL after open, for a size below 20 KiB or an ncache below 1
  // or over 100.
  virtual int set_cachesize(uint32_t gbytes, uint32_t bytes, int ncache) = 0;
  // The most bytes the home's data may take, before open only; 0 (the
  // default): no ceiling of this handle's own, kdb_set_map_ceiling's
  // applies. The home grows as its data does, up to what its file system
  // holds or this ceiling, after which writes answer ENOSPC. The handle that
  // opens the home first in this process fixes the ceiling for every handle
  // that shares it.
  // Errors: EINVAL after open, or for a ceiling other than 0 below 1 MiB;
  // EINVAL always for a remote environment, whose ceiling is the server's
  // (its --map-ceiling).
  virtual int set_map_ceiling(uint64_t bytes) = 0;
  // The least ceiling set_map_ceiling takes.
  static constexpr uint64_t kMinMapCeiling = uint64_t{1} << 20;
  // Where the library's reports and err() go (until set: standard error;
  // null: nowhere); the stream must stay open while set. Any time.
  virtual void set_errfile(std::FILE* errfile) = 0;
  // The text put before each report as "prefix: " (copied; null: none). Any time.
  virtual void set_errpfx(const char* prefix) = 0;
  // Turns one KDB_VERB_* category of reports on (onoff != 0) or off, at any
  // time.
  // Errors: EINVAL for anything but exactly one category.
  virtual int set_verbose(uint32_t which, int onoff) = 0;
  // Writes "prefix: formatted text: db_strerror(error)\n" to the error file
  // ("formatted text: ..." without a prefix); fmt is printf's.
  virtual void err(int error, const char* fmt, ...) = 0;

  // The work of db_create and txn_begin below, which see.
  virtual int create_database(Database** dbp, uint32_t flags) = 0;
  virtual int begin_transaction(Transaction* parent, Transaction** txnp, uint32_t flags) = 0;

 protected:
  Environment() = default;
  virtual ~Environment() = default;
};

// A database handle, made by db_create; configured, then opened once. Record
// operations, cursors and stat answer EINVAL before open and once another
// handle has removed the database.
class Database {
 public:
  // Opens (file, database) in the environment's catalog: names are keys,
  // never paths; a null database names the file's unnamed database. A null
  // file makes a temporary database (database ignored) that lives until the
  // handle closes. type: KDB_BTREE .. KDB_QUEUE, or KDB_UNKNOWN for an
  // existing database of any type. flags: KDB_CREATE, KDB_EXCL,
  // KDB_TRUNCATE, KDB_RDONLY, KDB_AUTO_COMMIT, KDB_THREAD; mode is unused.
  // An existing database keeps the settings it was made with, and the
  // setters' values are then ignored, except that set_flags must agree.
  // Errors: ENOENT (missing, without KDB_CREATE or with KDB_UNKNOWN); EEXIST
  // (KDB_EXCL); EINVAL (environment not open, already open, an unknown type,
  // type or set_flags unlike the existing database's, KDB_RDONLY with
  // KDB_CREATE or KDB_TRUNCATE, KDB_EXCL without KDB_CREATE, a new queue
  // without re_len, KDB_RENUMBER or duplicates on a type without them, a
  // temporary database of KDB_UNKNOWN, file and database names of more than
  // 504 bytes together); ENOSPC also when the home has handed out every
  // database id; KDB_RUNRECOVERY for a damaged catalog record; and the write
  // errors of Transaction::commit.
  virtual int open(const char* file, const char* database, int type, uint32_t flags, int mode) = 0;
  // Closes the handle and its cursors, dropping a temporary database; flags
  // are unused. Answers 0 and frees the handle; a temporary database that
  // cannot be dropped then is left to a later KDB_RECOVER open.
  virtual int close(uint32_t flags) = 0;
  // Removes the database, or with a null database every database of file;
  // open or not, this handle is closed and freed whatever the result. Other
  // handles on a removed database answer EINVAL, and transactions' writes to
  // it are dropped at commit. flags: 0 or KDB_AUTO_COMMIT.
  // Errors: EINVAL (environment not open, null file, bad flags, names too
  // long as for open); ENOENT when nothing matches; and the write errors of
  // Transaction::commit (then nothing is removed).
  virtual int remove(const char* file, const char* database, uint32_t flags) = 0;
  // Renames the database to newname within file, or with a null database
  // renames file to newname for every database in it; open handles keep
  // working. This handle is closed and freed whatever the result. flags: 0
  // or KDB_AUTO_COMMIT.
  // Errors: EINVAL (environment not open, null file or newname, bad flags,
  // a name too long as for open); ENOENT when nothing matches; EEXIST when a
  // target name is taken; and the write errors of Transaction::commit. On
  // any error nothing is renamed.
  virtual int rename(const char* file, const char* database, const char* newname, uint32_t flags) = 0;
  // Flushes the whole environment to disk; flags are unused.
  // Errors: EINVAL before open; the errno value of a failed flush (EIO).
  virtual int sync(uint32_t flags) = 0;
  // Stores in *(void**)statp a block of 32-bit counters (BtreeStat for
  // btree and recno, HashStat, QueueStat above) that the caller frees: from
  // alloc when it is not null, else from malloc (free() or __os_free).
  // flags are accepted and unused.
  // Errors: ENOMEM, also when alloc answers null.
  virtual int stat(void* statp, void* (*alloc)(size_t), uint32_t flags) = 0;

  // Record operations. txn may be null: the call is then a transaction of
  // its own, committed before it returns. Errors of them all:
  //   EINVAL for a transaction that is dead, belongs to another environment
  //     or has a live nested one; for a key over 507 bytes
  //     (KDB_MAX_KEY_BYTES); in recno and queue databases, for a key that is
  //     not 4 bytes or is record number 0;
  //   writes: EACCES under KDB_RDONLY; KDB_LOCK_DEADLOCK when another
  //     transaction wrote the same key first (see Transaction); ENOMEM when
  //     the write would pass a bound on held writes (KDB_TXN_WRITE_LIMIT,
  //     KDB_WRITE_BUDGET); without a transaction, the errors of
  //     Transaction::commit, with nothing written.

  // Reads key's data (the first item of duplicates) into data. flags: an
  // operation, optionally | KDB_RMW:
  //   0: the key's data; KDB_SET_RECNO (recno and queue only): the same;
  //   KDB_GET_BOTH: the pair of key and exactly data's bytes;
  //   KDB_CONSUME (queue only, a write): takes away the lowest-numbered
  //     record, filling key with its number and data with it.
  // Errors: KDB_NOTFOUND when there is none (an empty queue under
  // KDB_CONSUME); KDB_KEYEMPTY for a record number below the end of a recno
  // or queue database whose record was deleted or never written; EINVAL for
  // KDB_SET_RECNO outside recno and queue, and KDB_CONSUME outside a queue;
  // under KDB_CONSUME, the errors of writes.
  virtual int get(Transaction* txn, Datum* key, Datum* data, uint32_t flags) = 0;
  // Stores data under key. flags:
  //   0: replaces the key's data; with duplicates adds data as the key's
  //     last item (sorted: in its place; an existing equal pair stays one);
  //   KDB_NOOVERWRITE: KDB_KEYEXIST when the key exists;
  //   KDB_NODUPDATA (KDB_DUPSORT only): KDB_KEYEXIST when the pair exists;
  //   KDB_APPEND (recno and queue only): a new record numbered one past the
  //     highest (queue: a number never handed out before), returned in key.
  // Fixed-length records (queue, recno with re_len) are padded with re_pad.
  // Putting a recno or queue number past the end leaves the numbers between
  // empty (KDB_KEYEMPTY).
  // Errors: KDB_KEYEXIST as above; EINVAL for a fixed-length record longer
  // than re_len, sorted duplicates of 0 or over 511 bytes (unsorted
  // duplicates, like plain records, have no limit of their own),
  // KDB_DBT_PARTIAL in a KDB_DUPSORT database, KDB_APPEND outside recno and
  // queue, KDB_NODUPDATA without KDB_DUPSORT; ENOSPC when the record numbers
  // are used up (KDB_APPEND).
  virtual int put(Transaction* txn, Datum* key, Datum* data, uint32_t flags) = 0;
  // Deletes key with all its data items; flags must be 0. In a KDB_RENUMBER
  // database the records after it move down one number.
  // Errors: KDB_NOTFOUND or KDB_KEYEMPTY as for get.
  virtual int del(Transaction* txn, Datum* key, uint32_t flags) = 0;
  // Stores in *range where key falls among the pairs txn sees (KeyRange,
  // computed exactly); flags must be 0.
  virtual int key_range(Transaction* txn, Datum* key, KeyRange* range, uint32_t flags) = 0;

  // Makes a cursor; flags must be 0. With a transaction the cursor reads and
  // writes in it and answers EINVAL once it ends (close it all the same);
  // with none, each step reads the latest committed state and each write
  // commits at once. The cursor closes with this handle.
  // Errors: EINVAL for a transaction as for the record operations.
  virtual int cursor(Transaction* txn, Cursor** cursorp, uint32_t flags) = 0;
  // Makes a join cursor over the null-terminated list of cursors, each
  // standing on a key of a secondary database whose data items are keys of
  // this (primary) database, all in this environment. Its get returns, in
  // the order of the smallest duplicate set (the first listed cursor's under
  // KDB_JOIN_NOSORT), each item found under every listed cursor's key, with
  // the primary record read in that cursor's transaction; items with no
  // primary record are skipped. The listed cursors must stay open (EINVAL
  // otherwise) and unmoved while it is used; they are not closed with it.
  // flags: 0 or KDB_JOIN_NOSORT.
  // Errors: EINVAL for an empty list, or a listed cursor that is a join
  // cursor, is not usable, stands nowhere or on a key since deleted, or
  // belongs to another environment.
  virtual int join(Cursor** cursors, Cursor** cursorp, uint32_t flags) = 0;
  // The type code (KDB_BTREE .. KDB_QUEUE), KDB_UNKNOWN before open.
  virtual int get_type() = 0;
  // 1 when the database's byte order setting differs from this machine's,
  // else 0 (also before open).
  virtual int get_byteswapped() = 0;

  // Settings, before open only: each answers EINVAL after open or for a value
  // out of range. Only set_flags, set_re_len and set_re_pad change behaviour;
  // the rest are recorded with a new database and reported by stat.
  // KDB_DUP, KDB_DUPSORT, KDB_RENUMBER, or'd into those already set; checked
  // against the type at open.
  virtual int set_flags(uint32_t flags) = 0;
  // 1234, 4321 or 0 (this machine's). Records are stored alike either way.
  virtual int set_lorder(int lorder) = 0;
  // A power of two from 512 to 65536.
  virtual int set_pagesize(uint32_t pagesize) = 0;
  // Any value but 1.
  virtual int set_bt_maxkey(uint32_t maxkey) = 0;
  // At least 2.
  virtual int set_bt_minkey(uint32_t minkey) = 0;
  // At most 65536.
  virtual int set_h_ffactor(uint32_t ffactor) = 0;
  // Any value.
  virtual int set_h_nelem(uint32_t nelem) = 0;
  // A byte value, 0 to 255 (default '\n').
  virtual int set_re_delim(int delim) = 0;
  // The fixed record length, at most KDB_MAX_RE_LEN (64 MiB): required for
  // a queue; for recno, 0 (the default) means records of any length. Every
  // put of a fixed-length record builds and writes re_len bytes whatever its
  // size, so a larger length would let a put of one byte build gigabytes;
  // EINVAL above it, with a report on the error stream. A database whose
  // catalog holds a longer length (written before the bound) still opens
  // and reads; its puts answer EINVAL with a report.
  virtual int set_re_len(uint32_t len) = 0;
  // The byte, 0 to 255, that pads fixed-length records (default ' ').
  virtual int set_re_pad(int pad) = 0;

  // Readable state, kept current by the implementation.
  Environment* db_env = nullptr;  // the environment the handle was made in
  int db_type = KDB_UNKNOWN;      // type code once open
  uint32_t db_flags = 0;          // the handle's flag word (KDB_DUP, KDB_DUPSORT, KDB_RENUMBER)

 protected:
  Database() = default;
  virtual ~Database() = default;
};

// A transaction, made by txn_begin. It reads a snapshot of the committed
// state taken at its begin, plus its own writes. The first writer of a key
// wins: a write of a key that another live transaction has written, or that
// a commit since this transaction began wrote, is refused at once with
// KDB_LOCK_DEADLOCK; the transaction should then abort and retry.
// Writes without a transaction conflict the same way. Reads never conflict.
// A nested transaction shares its parent's snapshot and conflict keys, and
// sees its parent's writes; the parent answers EINVAL until it ends.
class Transaction {
 public:
  // Commits: a nested transaction hands its writes to its parent; a top
  // one makes them durable (see KDB_TXN_SYNC, KDB_TXN_NOSYNC,
  // KDB_ENV_NOSYNC). Open nested transactions commit first. flags:
  // KDB_TXN_SYNC, KDB_TXN_NOSYNC, KDB_TXN_NOWAIT. Any failure aborts it,
  // with nothing stored. The handle and its nested ones are freed whatever
  // the result.
  // Errors: EINVAL (bad flags, dead); ENOMEM; and for a top-level
  // transaction the write errors: ENOSPC when the disk or the map ceiling is
  // reached, the errno value of a write or flush that failed (EIO), and
  // KDB_RUNRECOVERY when the store has failed.
  virtual int commit(uint32_t flags) = 0;
  // Throws away its writes and those of its nested transactions, and frees
  // them all.
  // Errors: EINVAL (freed all the same) for a dead transaction.
  virtual int abort() = 0;

 protected:
  Transaction() = default;
  virtual ~Transaction() = default;
};

// A cursor, made by Database::cursor, Database::join or Cursor::dup. It
// stands on one item (a key/data pair) and keeps its place while other
// writes come and go around it. Every call but close answers EINVAL once
// the cursor's transaction has ended or while it has a live nested one; a
// failed step leaves the cursor where it stood. A join cursor answers EINVAL
// to all but get and close.
class Cursor {
 public:
  // Closes and frees the cursor, also one whose transaction has ended;
  // answers 0.
  virtual int close() = 0;
  // Stores in *countp how many data items the current key has; flags must be
  // 0.
  // Errors: EINVAL when the cursor stands nowhere; KDB_KEYEMPTY when the key
  // is gone.
  virtual int count(uint32_t* countp, uint32_t flags) = 0;
  // Deletes the current item; flags must be 0. The cursor stays in its place:
  // KDB_CURRENT then answers KDB_KEYEMPTY and KDB_NEXT goes on from there
  // (in a KDB_RENUMBER database, to the record that took the number).
  // Errors: EINVAL when it stands nowhere; KDB_KEYEMPTY when the item is
  // gone; and the errors of writes as for Database::put.
  virtual int del(uint32_t flags) = 0;
  // Makes a cursor in the same database and transaction; flags: 0 (it stands
  // nowhere) or KDB_POSITION (it stands where this one does). It closes
  // with the database handle, like this one.
  virtual int dup(Cursor** cursorp, uint32_t flags) = 0;
  // Moves and reads. flags: an operation, optionally | KDB_RMW:
  //   KDB_FIRST, KDB_LAST; KDB_NEXT, KDB_PREV (from nowhere: the first or
  //     last item); KDB_CURRENT (KDB_KEYEMPTY when its item was deleted);
  //   KDB_SET: key's first item; KDB_SET_RANGE: the first item with the
  //     least key at or after key; KDB_SET_RECNO (recno and queue): as
  //     KDB_SET; KDB_GET_RECNO (recno and queue): the current record's
  //     number into data;
  //   KDB_GET_BOTH: the pair of key and exactly data's bytes;
  //     KDB_GET_BOTH_RANGE: in KDB_DUPSORT databases key's least item at or
  //     after data, elsewhere as KDB_GET_BOTH;
  //   KDB_NEXT_DUP, KDB_PREV_DUP: the key's next or previous item
  //     (KDB_NOTFOUND past its last or first, and without duplicates);
  //   KDB_NEXT_NODUP, KDB_PREV_NODUP: the first item of the next key, the
  //     last item of the previous key (from nowhere: first or last).
  // Fills data, and key except for KDB_SET, KDB_SET_RECNO, KDB_GET_BOTH,
  // KDB_GET_BOTH_RANGE and KDB_GET_RECNO. On a join cursor, flags are 0 or
  // KDB_JOIN_ITEM (only the matching item, into key), optionally | KDB_RMW.
  // Errors: KDB_NOTFOUND, and KDB_KEYEMPTY as for Database::get; EINVAL for
  // KDB_CURRENT, KDB_GET_RECNO, KDB_NEXT_DUP or KDB_PREV_DUP from nowhere,
  // for KDB_SET_RECNO and KDB_GET_RECNO outside recno and queue, and for a
  // key as for Database::get. A join cursor answers KDB_NOTFOUND past its
  // last item and EINVAL once a listed cursor is closed, stands nowhere or
  // has lost its transaction.
  virtual int get(Datum* key, Datum* data, uint32_t flags) = 0;
  // Writes, then stands on the item written. flags:
  //   KDB_CURRENT: replaces the current item's data (in a KDB_DUPSORT
  //     database only with equal bytes; EINVAL otherwise); KDB_KEYEMPTY when
  //     it was deleted;
  //   KDB_KEYFIRST, KDB_KEYLAST: as Database::put, but unsorted duplicates
  //     go first or last of the key's items;
  //   KDB_NOOVERWRITE, KDB_NODUPDATA: as Database::put;
  //   KDB_AFTER, KDB_BEFORE: a new item next to the current one: among
  //     KDB_DUP items (key ignored; KDB_KEYEMPTY when the current one was
  //     deleted), or in a KDB_RENUMBER database a new record whose number
  //     comes back in key, renumbering those after it (ENOSPC when the
  //     record numbers are used up); EINVAL in other databases.
  // Errors: sizes and the errors of writes as for Database::put; EINVAL for
  // other operations and for KDB_CURRENT, KDB_AFTER, KDB_BEFORE from nowhere.
  virtual int put(Datum* key, Datum* data, uint32_t flags) = 0;

  Database* dbc_db = nullptr;  // the database the cursor walks

 protected:
  Cursor() = default;
  virtual ~Cursor() = default;
};

// ---- Free functions ----

// Makes an embedded environment handle, not yet open; flags must be 0. The
// caller ends it with Environment::close or remove.
int db_env_create(Environment** envp, uint32_t flags);

// Makes a database handle in env, which need not be open until the database
// opens; flags must be 0. The caller ends it with Database::close, remove or
// rename; Environment::close ends it too.
// Errors: EINVAL for a null env.
inline int db_create(Database** dbp, Environment* env, uint32_t flags) {
  if (env == nullptr) return 22;  // EINVAL
  return env->create_database(dbp, flags);
}

// Begins a transaction in the open env, nested in parent when parent is not
// null (see Transaction). flags: KDB_TXN_SYNC, KDB_TXN_NOSYNC (the default
// for its commit), KDB_TXN_NOWAIT. The caller ends it with commit or abort.
// Errors: EINVAL for a parent that is dead, belongs to another environment
// or already has a live nested transaction; ENOMEM for a top-level
// transaction when the open top-level transactions of the home hold all the
// read snapshots they may (4,096 less 128 kept for operations and cursor
// steps without a transaction, which therefore never fail for want of one;
// the first refusal writes one line on the error stream); ENOMEM for a
// nested one when the copy of its parent's writes it is charged (see
// KDB_TXN_WRITE_LIMIT) would pass a bound.
inline int txn_begin(Environment* env, Transaction* parent, Transaction** txnp, uint32_t flags) {
  if (env == nullptr) return 22;  // EINVAL
  return env->begin_transaction(parent, txnp, flags);
}

// Transaction::commit and abort.
// Errors: EINVAL for a null txn, else those of commit and abort.
inline int txn_commit(Transaction* txn, uint32_t flags) { return txn == nullptr ? 22 : txn->commit(flags); }
inline int txn_abort(Transaction* txn) { return txn == nullptr ? 22 : txn->abort(); }

// A copy of the committed state of an open environment, compacted (free
// pages left out), written as a complete LMDB data file: the data.mdb of a
// home. It is taken from one snapshot, so it holds every transaction
// committed before env_copy_write began and none of those committed later
// in part. It is made to run beside the environment's other users:
// env_copy_prepare runs on the environment's own thread; env_copy_write may
// then run on any one thread (the copy takes no lock that the environment's
// writers wait for), and env_copy_release after it has returned.
//
// A prepared copy keeps the home's LMDB environment open, counts as an open
// handle of the home (so env_remove without KDB_FORCE answers EBUSY) and
// holds one read snapshot, reckoned with those of top-level transactions,
// from prepare until release; the handle env may close meanwhile.
struct EnvCopy;

// Prepares a copy of the open embedded environment env. 0 with *copyp set
// (the caller releases it with env_copy_release).
// Errors: EINVAL (null argument, env not open, or an environment not of this
// library); ENOMEM (no memory, or open top-level transactions and copies
// hold every snapshot they may, see txn_begin).
int env_copy_prepare(Environment* env, EnvCopy** copyp);

// Writes the copy into fd (a file, pipe or socket; written in order, never
// sought) and blocks until it is complete. Once per copy, even when it
// failed. fd stays open.
// Errors: EINVAL (null copy, or written already); the errno value of a write
// that failed (EPIPE when a pipe's reader went away, the signal SIGPIPE left
// to the caller's mask or disposition; ENOSPC, EIO); ENOMEM; KDB_RUNRECOVERY
// when the store's pages are damaged.
int env_copy_write(EnvCopy* copy, int fd);

// Frees the copy and lets go of the home; null is accepted. Never while
// env_copy_write runs on it.
void env_copy_release(EnvCopy* copy);

// A message for 0, a library code (starting with its KDB_ name) or an errno
// value; never null, and never in a shared buffer.
const char* db_strerror(int error);

// The library's version text; stores the numbers where the pointers are not null.
const char* db_version(int* major, int* minor, int* patch);

}  // namespace kestrune

// Allocates size bytes with malloc (size 0 too gives a block to free) and
// stores the block, or null on failure, at *(void**)storep. env and alloc
// are accepted and unused.
// Errors: ENOMEM; EINVAL for a null storep.
int __os_malloc(kestrune::Environment* env, size_t size, void* (*alloc)(size_t), void* storep);
// Frees a block from __os_malloc or a result the library allocated; null is
// accepted, size is unused.
void __os_free(void* block, size_t size);

// The ceiling of every home opened later in this process by a handle that
// set none of its own (Environment::set_map_ceiling); 0, the default: only
// the file system limits a home. Homes open already keep theirs. The value
// is taken as it stands, with no least one: a ceiling too small for a
// home's files makes its open answer ENOSPC.
void kdb_set_map_ceiling(uint64_t bytes);

#endif  // KESTRUNE_STORE_H
