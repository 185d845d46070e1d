// Database handles: settings, open through the catalog, close, remove,
// rename and sync.
#include "database.h"

#include <bit>
#include <cstring>

#include "replica_capture.h"
#include "txn.h"

namespace kestrune::detail {
namespace {

constexpr uint32_t kDbOpenFlags = KDB_CREATE | KDB_EXCL | KDB_TRUNCATE | KDB_RDONLY | KDB_AUTO_COMMIT | KDB_THREAD;
constexpr uint32_t kDupFlags = KDB_DUP | KDB_DUPSORT;

const char* type_name(uint32_t type) {
  switch (type) {
    case KDB_BTREE: return "btree";
    case KDB_HASH: return "hash";
    case KDB_RECNO: return "recno";
    case KDB_QUEUE: return "queue";
    default: return "unknown";
  }
}

// The sub-name part of a catalog name key of file, or null.
bool sub_of(const Bytes& key, const char* file, Bytes* sub) {
  size_t at = kPrefix + 1 + std::strlen(file) + 1;
  if (key.size() <= at) return false;
  sub->assign(key.data() + at + 1, key.size() - at - 1);
  return true;
}

using DroppedSet = decltype(EnvCore::dropped);

// Marks the tables of a committed removal (LMDB write transaction
// removal) dropped: handles that name them refuse further use, and commits
// leave out the writes they hold for them. Commits read the marks under
// LMDB's write lock, so the marks are made under it too. A commit of this
// process may have slipped in between the removal and the marks and
// written to the tables again; those writes are cleared. The room for the
// marks was reserved before the removal committed, so that a removal that
// committed is never reported as failed for want of memory.
void mark_dropped(EnvCore* core, const Vec<uint32_t>& tids, uint64_t removal, DroppedSet* marks) noexcept {
  WriteTxn w;
  // Should LMDB refuse a write transaction, the marks are made without its
  // lock: a removed table must not stay usable.
  bool locked = w.begin(core) == 0;
  {
    std::lock_guard<std::mutex> g(core->mu);
    core->dropped.merge(*marks);
  }
  if (!locked || mdb_txn_id(w.txn) == removal + 1) return;
  // Best effort: what stays behind is unreachable, as table ids are never
  // handed out again.
  int rc = api_guard([&] {
    for (uint32_t tid : tids) {
      int rc = table_clear(w.txn, core->main_dbi, core->dup_dbi, tid);
      if (rc != 0) return rc;
    }
    return w.commit();
  });
  (void)rc;
}

}  // namespace

DbImpl::DbImpl(EnvImpl* env) : env_(env) { db_env = env; }

int make_database(EnvImpl* env, Database** dbp) {
  auto* db = new DbImpl(env);
  try {
    env->dbs.insert(db);
  } catch (...) {
    db->end();
    throw;
  }
  *dbp = db;
  return 0;
}

void end_database_by_env(DbImpl* db) noexcept { db->end(); }

int DbImpl::table_dropped() const {
  EnvCore* core = env_->core();
  std::lock_guard<std::mutex> g(core->mu);
  return core->dropped.count(lay_.tid) != 0 ? EINVAL : 0;
}

void DbImpl::end() noexcept {
  while (!cursors.empty()) (*cursors.begin())->end();
  if (temp_ && open_ && env_->is_open()) {
    // A failure here, an allocation's included, leaves the table to the
    // next recovery: ending the handle cannot fail.
    (void)api_guard([&] {
      EnvCore* core = env_->core();
      WriteTxn w;
      int rc = w.begin(core);
      if (rc == 0) rc = table_clear(w.txn, core->main_dbi, core->dup_dbi, lay_.tid);
      if (rc == 0) rc = temp_mark(w.txn, core->main_dbi, lay_.tid, false);
      if (rc == 0) rc = w.commit();
      return rc;
    });
  }
  env_->dbs.erase(this);
  delete this;
}

int DbImpl::close(uint32_t) {
  end();
  return 0;
}

int DbImpl::check_new_settings(int type) const {
  uint32_t f = meta_.flags;
  if ((f & KDB_RENUMBER) != 0 && type != KDB_RECNO) return EINVAL;
  if ((f & kDupFlags) != 0 && (type == KDB_RECNO || type == KDB_QUEUE)) return EINVAL;
  if (type == KDB_QUEUE && meta_.re_len == 0) {
    env_->report("queue database: a record length (re_len) is required");
    return EINVAL;
  }
  return 0;
}

int DbImpl::open(const char* file, const char* database, int type, uint32_t flags, int) {
  return api_guard([&] {
    if (open_ || !env_->is_open()) return EINVAL;
    if ((flags & ~kDbOpenFlags) != 0 || type < KDB_BTREE || type > KDB_UNKNOWN) return EINVAL;
    if ((flags & KDB_RDONLY) != 0 && (flags & (KDB_CREATE | KDB_TRUNCATE)) != 0) return EINVAL;
    if ((flags & KDB_EXCL) != 0 && (flags & KDB_CREATE) == 0) return EINVAL;
    meta_.flags = set_flags_;
    int rc = file == nullptr ? open_temporary(type) : open_named(file, database, type, flags);
    if (rc != 0) return rc;
    layout_from_meta(meta_, &lay_);
    rdonly_ = (flags & KDB_RDONLY) != 0;
    open_ = true;
    db_type = lay_.type;
    db_flags = meta_.flags;
    return 0;
  });
}

int DbImpl::open_temporary(int type) {
  if (type == KDB_UNKNOWN) return EINVAL;
  if (replica_capture_on()) return refuse_uncaptured(env_, "a temporary database");
  int rc = check_new_settings(type);
  if (rc != 0) return rc;
  EnvCore* core = env_->core();
  WriteTxn w;
  if ((rc = w.begin(core)) != 0) return rc;
  uint32_t tid = 0;
  if ((rc = catalog_new_tid(w.txn, core->main_dbi, &tid)) != 0) return rc;
  if ((rc = temp_mark(w.txn, core->main_dbi, tid, true)) != 0) return rc;
  if ((rc = w.commit()) != 0) return rc;
  meta_.tid = tid;
  meta_.type = static_cast<uint32_t>(type);
  temp_ = true;
  if (env_->verbose(KDB_VERB_CATALOG)) env_->report("catalog: temporary %s database (table %u)", type_name(meta_.type), tid);
  return 0;
}

int DbImpl::open_named(const char* file, const char* database, int type, uint32_t flags) {
  Bytes name;
  int rc = catalog_name_key(file, database, &name);
  if (rc != 0) {
    env_->report("database name \"%s\" is longer than the catalog allows", file);
    return rc;
  }
  EnvCore* core = env_->core();
  // A replica set's catalog change of this name not yet applied: its
  // outcome decides what opening it finds.
  if (replica_capture_on() && name_pending(core, name)) return KDB_LOCK_DEADLOCK;
  WriteTxn w;
  if ((rc = w.begin(core)) != 0) return rc;
  TableMeta found;
  rc = catalog_find(w.txn, core->main_dbi, name, &found);
  bool created = false;
  if (rc == 0) {
    if ((flags & KDB_CREATE) != 0 && (flags & KDB_EXCL) != 0) return EEXIST;
    if (type != KDB_UNKNOWN && static_cast<uint32_t>(type) != found.type) {
      env_->report("database \"%s\" is a %s database, not %s", file, type_name(found.type),
                   type_name(static_cast<uint32_t>(type)));
      return EINVAL;
    }
    if (set_flags_ != 0 && (set_flags_ & (kDupFlags | KDB_RENUMBER)) != (found.flags & (kDupFlags | KDB_RENUMBER))) {
      env_->report("database \"%s\": its flags are fixed when it is created", file);
      return EINVAL;
    }
    if ((flags & KDB_TRUNCATE) != 0 && replica_capture_on()) {
      // Emptied at the truncation's place in the log, whatever commits
      // before it wrote.
      KdbWriteSet set;
      add_table_clear(found.tid, &set);
      Vec<Bytes> names;
      names.push_back(name);
      if ((rc = capture_catalog_change(core, std::move(set), std::move(names), {})) != 0) return rc;
    } else if ((flags & KDB_TRUNCATE) != 0 &&
               (rc = table_clear(w.txn, core->main_dbi, core->dup_dbi, found.tid)) != 0) {
      return rc;
    }
    meta_ = found;
  } else if (rc == KDB_NOTFOUND) {
    if ((flags & KDB_CREATE) == 0) return ENOENT;
    if (type == KDB_UNKNOWN) return ENOENT;
    if ((rc = check_new_settings(type)) != 0) return rc;
    meta_.type = static_cast<uint32_t>(type);
    created = true;
    if (replica_capture_on()) {
      // The catalog's records go to the replica set's log; w is aborted.
      if ((rc = capture_create(core, w.txn, name, &meta_)) != 0) return rc;
    } else {
      uint32_t tid = 0;
      if ((rc = catalog_new_tid(w.txn, core->main_dbi, &tid)) != 0) return rc;
      meta_.tid = tid;
      if ((rc = catalog_put(w.txn, core->main_dbi, name, meta_)) != 0) return rc;
    }
  } else {
    return rc;
  }
  if (!replica_capture_on() && (rc = w.commit()) != 0) return rc;
  if (env_->verbose(KDB_VERB_CATALOG)) {
    env_->report("catalog: %s %s database \"%s\"%s%s%s (table %u)", created ? "created" : "opened",
                 type_name(meta_.type), file, database != nullptr ? " \"" : "", database != nullptr ? database : "",
                 database != nullptr ? "\"" : "", meta_.tid);
  }
  return 0;
}

int DbImpl::capture_remove(MDB_txn* w, Vec<Bytes> keys, const char* file) {
  EnvCore* core = env_->core();
  KdbWriteSet set;
  Vec<uint32_t> tids;
  for (const Bytes& key : keys) {
    if (name_pending(core, key)) return KDB_LOCK_DEADLOCK;
    TableMeta m;
    int rc = catalog_find(w, core->main_dbi, key, &m);
    if (rc != 0) return rc;
    add_table_clear(m.tid, &set);
    set.main.push_back(KdbReplicaOp{false, std::string(key.data(), key.size()), std::string(), false});
    tids.push_back(m.tid);
  }
  const size_t count = tids.size();
  const int rc = capture_catalog_change(core, std::move(set), std::move(keys), tids);
  if (rc == 0 && env_->verbose(KDB_VERB_CATALOG)) env_->report("catalog: removing %zu database(s) of \"%s\"", count, file);
  return rc;
}

int DbImpl::remove(const char* file, const char* database, uint32_t flags) {
  int rc = api_guard([&] {
    while (!cursors.empty()) (*cursors.begin())->end();
    if (!env_->is_open() || file == nullptr || (flags & ~KDB_AUTO_COMMIT) != 0) return EINVAL;
    EnvCore* core = env_->core();
    WriteTxn w;
    int rc = w.begin(core);
    if (rc != 0) return rc;
    Vec<Bytes> keys;
    if ((rc = catalog_matches(w.txn, core->main_dbi, file, database, &keys)) != 0) return rc;
    if (replica_capture_on()) return capture_remove(w.txn, std::move(keys), file);
    Vec<uint32_t> tids;
    DroppedSet marks;
    for (const Bytes& key : keys) {
      TableMeta m;
      if ((rc = catalog_find(w.txn, core->main_dbi, key, &m)) != 0) return rc;
      if ((rc = table_clear(w.txn, core->main_dbi, core->dup_dbi, m.tid)) != 0) return rc;
      if ((rc = catalog_del(w.txn, core->main_dbi, key)) != 0) return rc;
      tids.push_back(m.tid);
      marks.insert(m.tid);
    }
    {
      // Room for the marks now, while a failure still leaves all as it was.
      std::lock_guard<std::mutex> g(core->mu);
      core->dropped.reserve(core->dropped.size() + marks.size());
    }
    uint64_t removal = mdb_txn_id(w.txn);
    if ((rc = w.commit()) != 0) return rc;
    mark_dropped(core, tids, removal, &marks);
    if (env_->verbose(KDB_VERB_CATALOG)) env_->report("catalog: removed %zu database(s) of \"%s\"", tids.size(), file);
    return 0;
  });
  end();
  return rc;
}

int DbImpl::rename(const char* file, const char* database, const char* newname, uint32_t flags) {
  int rc = api_guard([&] {
    if (!env_->is_open() || file == nullptr || newname == nullptr || (flags & ~KDB_AUTO_COMMIT) != 0) return EINVAL;
    EnvCore* core = env_->core();
    WriteTxn w;
    int rc = w.begin(core);
    if (rc != 0) return rc;
    Vec<Bytes> keys;
    if ((rc = catalog_matches(w.txn, core->main_dbi, file, database, &keys)) != 0) return rc;
    // A replica set's rename is written when its entry is applied: here it
    // only becomes the entry's writes.
    KdbWriteSet captured;
    Vec<Bytes> names;
    for (const Bytes& key : keys) {
      Bytes target;
      if (database != nullptr) {
        rc = catalog_name_key(file, newname, &target);
      } else {
        Bytes sub;
        bool has_sub = sub_of(key, file, &sub);
        rc = catalog_name_key(newname, has_sub ? sub.c_str() : nullptr, &target);
      }
      if (rc != 0) return rc;
      if (target == key) continue;
      TableMeta m, existing;
      if ((rc = catalog_find(w.txn, core->main_dbi, key, &m)) != 0) return rc;
      rc = catalog_find(w.txn, core->main_dbi, target, &existing);
      if (rc == 0) return EEXIST;
      if (rc != KDB_NOTFOUND) return rc;
      if (replica_capture_on()) {
        if (name_pending(core, key) || name_pending(core, target)) return KDB_LOCK_DEADLOCK;
        captured.main.push_back(KdbReplicaOp{true, std::string(target.data(), target.size()),
                                             std::string(catalog_meta_record(m).data(), kMetaWords * 4), false});
        captured.main.push_back(KdbReplicaOp{false, std::string(key.data(), key.size()), std::string(), false});
        names.push_back(key);
        names.push_back(target);
        continue;
      }
      if ((rc = catalog_put(w.txn, core->main_dbi, target, m)) != 0) return rc;
      if ((rc = catalog_del(w.txn, core->main_dbi, key)) != 0) return rc;
    }
    if (replica_capture_on()) {
      if (captured.main.empty()) return 0;
      rc = capture_catalog_change(core, std::move(captured), std::move(names), {});
    } else {
      rc = w.commit();
    }
    if (rc != 0) return rc;
    if (env_->verbose(KDB_VERB_CATALOG)) env_->report("catalog: renamed \"%s\" to \"%s\"", file, newname);
    return 0;
  });
  end();
  return rc;
}

int DbImpl::sync(uint32_t) {
  if (!open_ || !env_->is_open()) return EINVAL;
  return map_mdb_error(mdb_env_sync(env_->core()->mdb, 1));
}

int DbImpl::get_byteswapped() {
  if (!open_) return 0;
  const uint32_t native = std::endian::native == std::endian::little ? 1234 : 4321;
  return meta_.lorder != 0 && meta_.lorder != native ? 1 : 0;
}

int DbImpl::set_flags(uint32_t flags) {
  if (open_ || (flags & ~(KDB_DUP | KDB_DUPSORT | KDB_RENUMBER)) != 0) return EINVAL;
  set_flags_ |= flags;
  db_flags = set_flags_;
  return 0;
}

int DbImpl::set_lorder(int lorder) {
  if (open_ || (lorder != 0 && lorder != 1234 && lorder != 4321)) return EINVAL;
  meta_.lorder = lorder == 0 ? (std::endian::native == std::endian::little ? 1234 : 4321) : static_cast<uint32_t>(lorder);
  return 0;
}

int DbImpl::set_pagesize(uint32_t pagesize) {
  if (open_ || pagesize < 512 || pagesize > 65536 || (pagesize & (pagesize - 1)) != 0) return EINVAL;
  meta_.pagesize = pagesize;
  return 0;
}

int DbImpl::set_bt_maxkey(uint32_t maxkey) {
  if (open_ || maxkey == 1) return EINVAL;
  meta_.bt_maxkey = maxkey;
  return 0;
}

int DbImpl::set_bt_minkey(uint32_t minkey) {
  if (open_ || minkey < 2) return EINVAL;
  meta_.bt_minkey = minkey;
  return 0;
}

int DbImpl::set_h_ffactor(uint32_t ffactor) {
  if (open_ || ffactor > 65536) return EINVAL;
  meta_.h_ffactor = ffactor;
  return 0;
}

int DbImpl::set_h_nelem(uint32_t nelem) {
  if (open_) return EINVAL;
  meta_.h_nelem = nelem;
  return 0;
}

int DbImpl::set_re_delim(int delim) {
  if (open_ || delim < 0 || delim > 255) return EINVAL;
  meta_.re_delim = static_cast<uint32_t>(delim);
  return 0;
}

int DbImpl::set_re_len(uint32_t len) {
  // Fixed-length records are kept whole in one LMDB value, and every put
  // writes all of it: the bound keeps a put of a few bytes from writing
  // gigabytes. Checked here rather than at open so that the caller learns
  // of it at the call that was wrong.
  if (open_) return EINVAL;
  if (len > KDB_MAX_RE_LEN) {
    env_->report("fixed record length %u is longer than the limit of %u bytes", len, KDB_MAX_RE_LEN);
    return EINVAL;
  }
  meta_.re_len = len;
  return 0;
}

int DbImpl::set_re_pad(int pad) {
  if (open_ || pad < 0 || pad > 255) return EINVAL;
  meta_.re_pad = static_cast<uint32_t>(pad);
  return 0;
}

}  // namespace kestrune::detail
