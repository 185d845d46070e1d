/*
 * Keeps one environment and at most one database open on a server, and reads figures from an open
 * database's statistics. connect must succeed before open_db, which creates its handle in env_.
 * Connecting again with unchanged settings returns at once, while a changed one closes the
 * database and the environment first.
 */
#include "session.h"

#include <cerrno>
#include <cstdlib>

#include "command_support.h"
#include "conflict_retry.h"

namespace kestrune::tools {

namespace {

std::string tls_files(const Options& o) { return o.tls_ca + '\n' + o.tls_certificate + '\n' + o.tls_key; }

}  // namespace

Session::~Session() { disconnect(); }

void Session::disconnect() {
  // The database handle was created in env_, so it is closed first.
  close_db();
  if (env_ != nullptr) env_->close(0);
  env_ = nullptr;
  host_.clear();
  socket_.clear();
  home_.clear();
}

int Session::connect(const Options& o) {
  if (env_ != nullptr && host_ == o.host && socket_ == o.socket && home_ == o.home && timeout_ms_ == o.timeout_ms &&
      tls_ == tls_files(o)) {
    return 0;
  }
  disconnect();
  int rc = remote_env_create(&env_, remote_options(o));
  if (rc != 0) {
    env_ = nullptr;
    return rc;
  }
  rc = env_->open(o.home.c_str(), KDB_CREATE | KDB_INIT_MPOOL | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_TXN, 0);
  if (rc != 0) {
    disconnect();
    return rc;
  }
  // The settings are stored only once the environment is open; the next connect compares them to
  // decide on reuse.
  host_ = o.host;
  socket_ = o.socket;
  home_ = o.home;
  timeout_ms_ = o.timeout_ms;
  tls_ = tls_files(o);
  return 0;
}

void Session::close_db() {
  if (db_ != nullptr) db_->close(0);
  db_ = nullptr;
}

int Session::open_db(const Options& o, Access access, const NewDatabase& fresh) {
  // open_once begins with close_db, so each attempt starts with a new handle.
  return retry_on_conflict([&] { return open_once(o, access, fresh); });
}

int Session::open_once(const Options& o, Access access, const NewDatabase& fresh) {
  close_db();
  const char* sub = o.subdb.empty() ? nullptr : o.subdb.c_str();
  int rc = db_create(&db_, env_, 0);
  if (rc != 0) {
    db_ = nullptr;
    return rc;
  }
  rc = db_->open(o.db.c_str(), sub, KDB_UNKNOWN, access == Access::kRead ? KDB_RDONLY : 0, 0);
  if (rc == 0) return 0;
  close_db();
  // Only a missing database under kCreate goes on to creation; an existing one is opened as it is
  // and fresh is ignored.
  if (rc != ENOENT || access != Access::kCreate) return rc;
  rc = db_create(&db_, env_, 0);
  if (rc != 0) {
    db_ = nullptr;
    return rc;
  }
  // The settings have to be given before the open that creates the database. Zero flags, a zero
  // length and a negative pad leave the store's defaults.
  if (fresh.db_flags != 0) rc = db_->set_flags(fresh.db_flags);
  if (rc == 0 && fresh.re_len != 0) rc = db_->set_re_len(fresh.re_len);
  if (rc == 0 && fresh.re_pad >= 0) rc = db_->set_re_pad(fresh.re_pad);
  if (rc == 0) {
    rc = db_->open(o.db.c_str(), sub, fresh.type != 0 ? fresh.type : KDB_BTREE,
                   KDB_CREATE | (fresh.exclusive ? KDB_EXCL : 0), 0);
  }
  if (rc != 0) close_db();
  return rc;
}

int fixed_length_of(Database* db, uint32_t* re_len, int* re_pad) {
  *re_len = 0;
  *re_pad = -1;
  int type = db->get_type();
  if (type != KDB_RECNO && type != KDB_QUEUE) return 0;
  uint32_t* block = nullptr;
  int rc = db->stat(&block, nullptr, 0);
  if (rc != 0) return rc;
  if (type == KDB_QUEUE) {
    const auto* qs = reinterpret_cast<const QueueStat*>(block);
    *re_len = qs->qs_re_len;
    *re_pad = static_cast<int>(qs->qs_re_pad & 0xff);
  } else {
    const auto* bt = reinterpret_cast<const BtreeStat*>(block);
    *re_len = bt->bt_re_len;
    // A recno database may have variable-length records; then the length is 0 and the pad stays
    // -1.
    if (*re_len != 0) *re_pad = static_cast<int>(bt->bt_re_pad & 0xff);
  }
  std::free(block);
  return 0;
}

int records_of(Database* db, uint64_t* count) {
  uint32_t* block = nullptr;
  int rc = db->stat(&block, nullptr, 0);
  if (rc != 0) return rc;
  // The layout of the statistics block depends on the type, so the cast must match get_type; btree
  // and recno share the default one.
  switch (db->get_type()) {
    case KDB_HASH: *count = reinterpret_cast<const HashStat*>(block)->hash_ndata; break;
    case KDB_QUEUE: *count = reinterpret_cast<const QueueStat*>(block)->qs_ndata; break;
    default: *count = reinterpret_cast<const BtreeStat*>(block)->bt_ndata; break;
  }
  std::free(block);
  return 0;
}

}  // namespace kestrune::tools
