// The Python classes, one file each, and how their calls run.
#ifndef KESTRUNE_PYTHON_BINDINGS_H
#define KESTRUNE_PYTHON_BINDINGS_H

#include <pybind11/pybind11.h>

#include <climits>
#include <memory>
#include <mutex>

#include "handles.h"

namespace kestrune::python {

void bind_environment(pybind11::module_& m);
void bind_database(pybind11::module_& m);
void bind_transaction(pybind11::module_& m);
void bind_cursor(pybind11::module_& m);
void bind_constants(pybind11::module_& m);
// Database.get_many and Database.put_many, on the Database class.
void bind_batches(pybind11::class_<DbHandle, std::shared_ptr<DbHandle>>& cls);
// Puts the fast forms of Database.get, Database.put and Cursor.__next__ in
// place of their definitions (fast_calls.cc); after the classes are bound.
void install_fast_calls(pybind11::module_& m);

// Runs call (which answers a status and touches no Python object) with the
// GIL released, so other threads run while it waits on the disk or the
// network, and under the session's mutex, so the handles stay
// single-threaded. The GIL is dropped before the mutex is taken and taken
// back after it is dropped: no thread ever holds the mutex while it waits
// for the GIL.
template <class Call>
int locked(Session& session, Call&& call) {
  pybind11::gil_scoped_release nogil;
  std::lock_guard lock(session.mutex);
  return call();
}

// What held answers, without running its call, when another thread holds
// the session's mutex; no status of the library or the client is this.
constexpr int kSessionBusy = INT_MIN + 1;

// Runs call under the session's mutex with the GIL held, for a call that
// touches memory only (an embedded read, a write inside a transaction) and
// costs less than giving up the GIL would; call may make Python objects.
// Only tries the mutex: a thread that holds the GIL never waits for a
// session's mutex (its holder may be waiting for the GIL, as handles made
// and freed with the GIL held take the mutex), so when another thread has
// it, held answers kSessionBusy and the caller takes the way of locked.
template <class Call>
int held(Session& session, Call&& call) {
  std::unique_lock lock(session.mutex, std::try_to_lock);
  return lock.owns_lock() ? call() : kSessionBusy;
}

// Raises EINVAL for a transaction argument of another environment, as the
// library would: its pointer is guarded by another session's mutex.
void check_txn_env(const std::shared_ptr<TxnHandle>& txn, const std::shared_ptr<EnvHandle>& env);
// Under the mutex: the library's transaction for the argument (null for
// None); false when the transaction has ended.
inline bool resolve_txn(const std::shared_ptr<TxnHandle>& txn, Transaction** out) {
  *out = txn ? txn->txn : nullptr;
  return !txn || *out != nullptr;
}

// Environment::begin_transaction, nested in parent when it is not null.
std::shared_ptr<TxnHandle> begin_transaction(const std::shared_ptr<EnvHandle>& env,
                                             const std::shared_ptr<TxnHandle>& parent, uint32_t flags);

// A statistics block as a dict of its counters, named as in store.h.
pybind11::dict stat_dict(int type, const void* block);

}  // namespace kestrune::python

#endif  // KESTRUNE_PYTHON_BINDINGS_H
