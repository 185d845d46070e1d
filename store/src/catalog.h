// The catalog: (file name, sub-name) -> table id and the settings a database
// was created with. Names are only ever catalog keys; none becomes a path.
// Every function works inside an LMDB transaction its caller owns.
#ifndef KESTRUNE_STORE_CATALOG_H
#define KESTRUNE_STORE_CATALOG_H

#include <lmdb.h>

#include <optional>

#include "env_core.h"
#include "map_gate.h"
#include "keys.h"

namespace kestrune::detail {

// A short LMDB write transaction for catalog work, aborted unless committed;
// inside a MapUse while live.
struct WriteTxn {
  MDB_txn* txn = nullptr;
  std::optional<MapUse> use;
  WriteTxn() = default;
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  ~WriteTxn() {
    if (txn != nullptr) mdb_txn_abort(txn);
  }
  // Through the core, which reopens LMDB after a refused meta-page write
  // left it fatal; otherwise every catalog change would answer
  // KDB_RUNRECOVERY until some record write happened to reopen it.
  int begin(EnvCore* core) {
    int rc = core->begin_write(&txn);
    if (rc == 0) use.emplace();
    return rc;
  }
  int commit() {
    MDB_env* env = mdb_txn_env(txn);
    int rc = mdb_txn_commit(txn);
    txn = nullptr;
    return map_write_error(env, rc);
  }
};

struct TableMeta {
  uint32_t tid = 0;
  uint32_t type = 0;
  uint32_t flags = 0;  // KDB_DUP, KDB_DUPSORT, KDB_RENUMBER
  uint32_t pagesize = 0;
  uint32_t re_len = 0;
  uint32_t re_pad = ' ';
  uint32_t re_delim = '\n';
  uint32_t bt_minkey = 2;
  uint32_t bt_maxkey = 0;
  uint32_t h_ffactor = 0;
  uint32_t h_nelem = 0;
  uint32_t lorder = 1234;
};
constexpr size_t kMetaWords = 12;

// Longest file name plus sub-name the catalog can key.
constexpr size_t kMaxNames = kMaxMdbKey - kPrefix - 3;

// 0 or EINVAL when the names cannot be keyed. file must not be null.
int catalog_name_key(const char* file, const char* sub, Bytes* key);

// Sets up a new catalog or checks the format of an existing one.
// KDB_OLD_VERSION for files of another format, ENOENT when the catalog is
// missing and create is false.
int catalog_init(MDB_txn* w, MDB_dbi main, bool create);
int catalog_find(MDB_txn* t, MDB_dbi main, const Bytes& name_key, TableMeta* meta);
int catalog_put(MDB_txn* w, MDB_dbi main, const Bytes& name_key, const TableMeta& meta);
int catalog_new_tid(MDB_txn* w, MDB_dbi main, uint32_t* tid);
// The record catalog_put stores for meta, and the key of the table id
// counter that catalog_new_tid advances (its value: the next id, u32
// little-endian): what a captured creation writes.
Bytes catalog_meta_record(const TableMeta& meta);
Bytes catalog_tid_counter_key();

// The name keys that a remove or rename of (file, sub) touches: the one
// database, or with a null sub every database of the file.
int catalog_matches(MDB_txn* t, MDB_dbi main, const char* file, const char* sub, Vec<Bytes>* keys);
int catalog_del(MDB_txn* w, MDB_dbi main, const Bytes& name_key);
// Deletes every record of table tid from both LMDB databases, and the
// table's own record (table_meta_key).
int table_clear(MDB_txn* w, MDB_dbi main, MDB_dbi dups, uint32_t tid);
// Deletes every key of dbi that begins with prefix (with all its
// duplicates). 0 or the failure.
int delete_prefix(MDB_txn* w, MDB_dbi dbi, const Bytes& prefix);
// The key of table tid's own record in the plain space (a record-number
// table's counter, say).
Bytes table_meta_key(uint32_t tid);
int temp_mark(MDB_txn* w, MDB_dbi main, uint32_t tid, bool on);

struct CatalogReport {
  uint32_t databases = 0;
  uint32_t temporaries_removed = 0;
};
// Checks every catalog record and, when clean_temps, drops the temporary
// databases that a dead process left behind. KDB_RUNRECOVERY for a damaged
// record.
int catalog_check(MDB_txn* w, MDB_dbi main, MDB_dbi dups, bool clean_temps, CatalogReport* report);

}  // namespace kestrune::detail

#endif
