/*
 * Forwards the server's environment, transaction, cursor and memory calls to the database library,
 * with environment creation going through a replaceable factory, and builds start-up recovery from
 * an open and a close.
 */
#include "platform/library.h"

#include <cerrno>

namespace kestrune {
namespace {
EnvCreateFunction env_factory = nullptr;
}  // namespace

int library_env_create(Environment** envp, uint32_t flags) {
  return env_factory != nullptr ? env_factory(envp, flags) : db_env_create(envp, flags);
}

void library_set_env_factory(EnvCreateFunction factory) { env_factory = factory; }

int library_env_close(Environment* env, uint32_t flags) { return env != nullptr ? env->close(flags) : EINVAL; }

int library_txn_abort(Transaction* txn) { return txn_abort(txn); }

int library_cursor_close(Cursor* cursor) { return cursor != nullptr ? cursor->close() : 0; }

// env must not be null: it is used here before library_env_close could check it.
RecoveryOutcome library_recover_home(Environment* env, const char* home_dir, std::FILE* errfile, const char* errpfx,
                                     bool verbose) {
  RecoveryOutcome outcome{};
  if (verbose) {
    env->set_verbose(KDB_VERB_CATALOG, 1);
    env->set_verbose(KDB_VERB_RECOVERY, 1);
  }
  // The error file and prefix are set before the open so that the open's own messages reach them.
  env->set_errfile(errfile);
  env->set_errpfx(errpfx);
  outcome.open = env->open(home_dir, kRecoveryOpenFlags, 0);
  if (outcome.open != 0) env->err(outcome.open, "DBENV->open");
  // Closing after a failed open too releases the handle, and the separate field keeps the open's
  // error from being overwritten.
  outcome.close = library_env_close(env, 0);
  return outcome;
}

int library_alloc(size_t size, void** block) { return __os_malloc(nullptr, size, nullptr, block); }

void library_free(void* block, size_t size) { __os_free(block, size); }

}  // namespace kestrune
