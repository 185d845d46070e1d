// Temporary: database and transaction handles that refuse every operation.
#include "environment.h"

namespace kestrune::detail {

// Supplies database handles that answer EINVAL to nearly everything but still have a working
// lifetime. make_database creates a handle and enters it in the environment's dbs; close, remove,
// rename and end_database_by_env all lead to end, which takes it out again and deletes it.
// Transactions are refused outright by begin_txn, so kill_txn has nothing to do.
class DbImpl final : public Database, public Allocated {
 public:
  explicit DbImpl(EnvImpl* env) : env_(env) { db_env = env; }
  int open(const char*, const char*, int, uint32_t, int) override { return EINVAL; }
  int close(uint32_t) override { return finish(0); }
  // Refuses the operation but still destroys the handle, as rename does: the caller must not touch
  // it after the EINVAL.
  int remove(const char*, const char*, uint32_t) override { return finish(EINVAL); }
  int rename(const char*, const char*, const char*, uint32_t) override { return finish(EINVAL); }
  int sync(uint32_t) override { return EINVAL; }
  int stat(void*, void* (*)(size_t), uint32_t) override { return EINVAL; }
  int get(Transaction*, Datum*, Datum*, uint32_t) override { return EINVAL; }
  int put(Transaction*, Datum*, Datum*, uint32_t) override { return EINVAL; }
  int del(Transaction*, Datum*, uint32_t) override { return EINVAL; }
  int key_range(Transaction*, Datum*, KeyRange*, uint32_t) override { return EINVAL; }
  int cursor(Transaction*, Cursor**, uint32_t) override { return EINVAL; }
  int join(Cursor**, Cursor**, uint32_t) override { return EINVAL; }
  int get_type() override { return db_type; }
  int get_byteswapped() override { return 0; }
  int set_flags(uint32_t) override { return EINVAL; }
  int set_lorder(int) override { return EINVAL; }
  int set_pagesize(uint32_t) override { return EINVAL; }
  int set_bt_maxkey(uint32_t) override { return EINVAL; }
  int set_bt_minkey(uint32_t) override { return EINVAL; }
  int set_h_ffactor(uint32_t) override { return EINVAL; }
  int set_h_nelem(uint32_t) override { return EINVAL; }
  int set_re_delim(int) override { return EINVAL; }
  int set_re_len(uint32_t) override { return EINVAL; }
  int set_re_pad(int) override { return EINVAL; }
  // The handle leaves dbs before it is deleted, so the environment does not keep a dangling
  // pointer. Nothing may use the object after this returns.
  void end() noexcept {
    env_->dbs.erase(this);
    delete this;
  }

 private:
  ~DbImpl() override = default;
  // rc is a parameter, not a member, so it can still be returned once end has deleted the object.
  int finish(int rc) {
    end();
    return rc;
  }
  EnvImpl* env_;
};

class TxnImpl {};

int make_database(EnvImpl* env, Database** dbp) {
  auto* db = new DbImpl(env);
  try {
    env->dbs.insert(db);
  } catch (...) {
    // A handle that could not be registered would have no owner, so it is destroyed before the
    // exception goes on; *dbp is still unset then.
    db->end();
    throw;
  }
  *dbp = db;
  return 0;
}
void end_database_by_env(DbImpl* db) noexcept { db->end(); }
int begin_txn(EnvImpl*, Transaction*, Transaction**, uint32_t) { return EINVAL; }
void kill_txn(TxnImpl*) noexcept {}

}  // namespace kestrune::detail
