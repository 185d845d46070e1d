// The embedded Environment handle.
#ifndef KESTRUNE_STORE_ENVIRONMENT_H
#define KESTRUNE_STORE_ENVIRONMENT_H

#include <cstdarg>
#include <memory>

#include "env_core.h"

namespace kestrune::detail {

class DbImpl;
class TxnImpl;
struct OverlayPool;  // txn.h
struct OverlayPoolDeleter {
  void operator()(OverlayPool* pool) const noexcept;
};

class EnvImpl final : public Environment, public Allocated {
 public:
  int open(const char* home, uint32_t flags, int mode) override;
  int close(uint32_t flags) override;
  int remove(const char* home, uint32_t flags) override;
  int set_cachesize(uint32_t gbytes, uint32_t bytes, int ncache) override;
  int set_map_ceiling(uint64_t bytes) override;
  void set_errfile(std::FILE* errfile) override { errfile_ = errfile; }
  void set_errpfx(const char* prefix) override;
  int set_verbose(uint32_t which, int onoff) override;
  void err(int error, const char* fmt, ...) override;
  int create_database(Database** dbp, uint32_t flags) override;
  int begin_transaction(Transaction* parent, Transaction** txnp, uint32_t flags) override;

  bool is_open() const { return core_ != nullptr; }
  EnvCore* core() const { return core_.get(); }
  const CorePtr& core_ref() const { return core_; }
  bool nosync() const { return nosync_; }
  bool verbose(uint32_t category) const { return (verbose_ & category) != 0; }
  // "prefix: text\n" on the error stream, when there is one.
  void report(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vreport(const char* fmt, va_list ap);
  uint32_t cache_gbytes() const { return cache_gbytes_; }
  uint32_t cache_bytes() const { return cache_bytes_; }
  uint32_t cache_count() const { return cache_count_; }
  uint64_t map_size = first_map_size();

  // Entries of the overlays of ended transactions, kept for the writes of
  // the next ones (txn.h); null until the first is kept.
  std::unique_ptr<OverlayPool, OverlayPoolDeleter> overlay_pool;
  // Handles registered here end when the environment closes.
  Set<DbImpl*> dbs;
  Set<TxnImpl*> txns;  // live top-level transactions

 private:
  ~EnvImpl() override;
  int open_core(const char* home, uint32_t flags, int mode, CorePtr* corep);
  void recover(EnvCore* core, const char* home, bool fresh, int* status);
  // Ends databases, cursors and transactions and lets go of the core.
  void shutdown() noexcept;

  CorePtr core_;
  bool nosync_ = false;
  std::FILE* errfile_ = stderr;  // null: reports go nowhere
  Bytes errpfx_;
  bool has_errpfx_ = false;
  uint32_t verbose_ = 0;
  uint32_t cache_gbytes_ = 0;
  uint32_t cache_bytes_ = 256 * 1024;
  uint32_t cache_count_ = 1;
  uint64_t map_ceiling_ = 0;
};

// Implemented by the database and transaction modules.
int make_database(EnvImpl* env, Database** dbp);
void end_database_by_env(DbImpl* db) noexcept;
int begin_txn(EnvImpl* env, Transaction* parent, Transaction** txnp, uint32_t flags);
void kill_txn(TxnImpl* txn) noexcept;

EnvImpl* as_embedded(Environment* env);

}  // namespace kestrune::detail

#endif
