// The server's view of the database library. Procedure bodies reach the
// library through the handles' interfaces (kestrune/store.h); everything
// below them and beside them reaches it here: making an environment (so that
// a test can put a recording fake in the library's place), ending the
// handles that no client call ends (the timeout sweep, shutdown), start-up
// recovery, and the allocator the server's own records use.
//
// Every handle passed in must have been made through library_env_create (or
// hang off an environment that was), so that a fake put in place there sees
// each of these calls.
#ifndef KESTRUNE_PLATFORM_LIBRARY_H
#define KESTRUNE_PLATFORM_LIBRARY_H

#include <kestrune/store.h>

#include <cstddef>
#include <cstdio>

namespace kestrune {

using EnvCreateFunction = int (*)(Environment** envp, uint32_t flags);

// Makes an environment handle through the current factory (db_env_create
// unless a test replaced it). Answers what the factory answers; on success
// the caller owns *envp and ends it with library_env_close.
int library_env_create(Environment** envp, uint32_t flags);

// Test hook: replaces the factory; null restores db_env_create.
void library_set_env_factory(EnvCreateFunction factory);

// Closes env with flags and frees it, with its databases and cursors, whatever
// the close answers. Answers the close's result; EINVAL for a null env.
int library_env_close(Environment* env, uint32_t flags);

// Aborts txn and its nested transactions and frees them. Answers 0, EINVAL
// for a null or dead transaction (a dead one is freed all the same).
int library_txn_abort(Transaction* txn);

// Closes and frees cursor; a null cursor is left alone. Answers 0.
int library_cursor_close(Cursor* cursor);

// What one recovery of a home answered: opening it with kRecoveryOpenFlags,
// and closing it.
struct RecoveryOutcome {
  int open;
  int close;
};

// The flags of start-up recovery's open: create, the four subsystems,
// recover, thread and failure checking.
constexpr uint32_t kRecoveryOpenFlags = KDB_CREATE | KDB_INIT_LOCK | KDB_INIT_LOG | KDB_INIT_MPOOL | KDB_INIT_TXN |
                                        KDB_RECOVER | KDB_THREAD | KDB_FAILCHK;
static_assert(kRecoveryOpenFlags == 0x123e1);

// Runs recovery on the home at home_dir with env, a fresh handle from
// library_env_create that this takes over: sends its reports to errfile
// behind errpfx (with the catalog's and recovery's verbose lines when
// `verbose`), opens the home with kRecoveryOpenFlags, writing
// "errpfx: DBENV->open: <text>" on errfile when that fails, and closes env
// whatever the open answered.
RecoveryOutcome library_recover_home(Environment* env, const char* home_dir, std::FILE* errfile, const char* errpfx,
                                     bool verbose);

// Allocates size bytes through the library's allocator (__os_malloc, whose
// failures tests can inject). Answers 0 with *block set, owned by the caller
// and freed with library_free, or ENOMEM.
int library_alloc(size_t size, void** block);

// Frees a block from library_alloc (null is ignored); size is a hint.
void library_free(void* block, size_t size);

}  // namespace kestrune

#endif
